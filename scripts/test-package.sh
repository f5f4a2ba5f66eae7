#!/usr/bin/env bash
# Installs VopraAudioCLI as a host's machine would get it and uses it that way: builds the Debian package
# (scripts/package.sh), installs it with apt (which checks its dependencies), reads its manual page, runs the
# README's Node example through the packed client installed in a fresh project (no binary option, no
# VOPRA_AUDIO_CLI: the program comes from PATH), checks both recordings with ffprobe, installs the packed
# toastgate addon in another fresh project (it builds from source there) and loads it, then removes the
# package and checks that nothing of it is left. Needs root (or sudo) and the sound server at PULSE_SERVER;
# scripts/test.sh runs it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
package=vopra-audio
sudo=""; [[ $(id -u) -eq 0 ]] || sudo="sudo"
[[ -n "${PULSE_SERVER:-}" ]] || { echo "PULSE_SERVER is not set: run through scripts/test.sh" >&2; exit 1; }
fail() { echo "FAIL: $*" >&2; exit 1; }

if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
    fail "$package is installed on this machine already; this check installs and removes it itself"
fi

work=$(mktemp -d /tmp/vopra-package.XXXXXX)
installed=0
player=""
cleanup() {
    [[ -z $player ]] || kill "$player" 2>/dev/null || true
    if (( installed )); then $sudo apt-get remove -y -qq "$package" >/dev/null 2>&1 || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

deb=$(BUILD_DIR="$build" "$root/scripts/package.sh" | tail -n 1)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "package version $(dpkg-deb -f "$deb" Version), project $version"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libpulse0* ]] || fail "Depends lacks libpulse0 (shlibdeps did not run?): $depends"
echo "$(basename "$deb"): Depends: $depends"

DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$deb" >"$work/apt-install.log" 2>&1 ||
    { cat "$work/apt-install.log" >&2; fail "apt-get install"; }
installed=1
dpkg-query -L "$package" >"$work/files"
[[ $(command -v VopraAudioCLI) == /usr/bin/VopraAudioCLI ]] || fail "VopraAudioCLI on PATH is $(command -v VopraAudioCLI)"

# Debian's minimal images tell dpkg to leave manual pages out (a path-exclude in /etc/dpkg/dpkg.cfg.d);
# there the page cannot be there, and the check says so instead of passing.
if grep -qs '^path-exclude[= ]*/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
    echo "did not run: manual page check (dpkg excludes /usr/share/man here: $(grep -ls '^path-exclude[= ]*/usr/share/man' /etc/dpkg/dpkg.cfg.d/*))"
else
    [[ $(man -w VopraAudioCLI) == /usr/share/man/man1/VopraAudioCLI.1.gz ]] || fail "man -w VopraAudioCLI: $(man -w VopraAudioCLI 2>&1)"
    page=$(MANWIDTH=80 man VopraAudioCLI 2>&1)
    for heading in NAME SYNOPSIS DESCRIPTION PROTOCOL ENVIRONMENT FILES 'EXIT STATUS'; do
        grep -q "^$heading" <<<"$page" || fail "the manual page has no $heading section"
    done
    echo "man VopraAudioCLI: $(man -w VopraAudioCLI), $(wc -l <<<"$page") lines"
fi

# A fresh project depending on the packed client, running the README's example as a host would copy it.
tarball=$(cd "$work" && npm pack --silent "$root/packages/vopra-audio" | tail -n 1)
mkdir "$work/host" "$work/caches"
(cd "$work/host" && npm init -y >/dev/null && npm install --no-audit --no-fund --silent "$work/$tarball")
node -e '
  const text = require("fs").readFileSync(process.argv[1], "utf8");
  const section = text.split(/^## /m).find((part) => part.startsWith("A host in Node"));
  process.stdout.write(/^```js\n([\s\S]*?)^```$/m.exec(section)[1]);' "$root/README.md" >"$work/host/host.mjs"
espeak-ng -w "$work/speech.wav" "Good morning everyone, this is the weekly planning meeting."
(sleep 2; paplay --device=micfeed "$work/speech.wav") &
player=$!
(cd "$work/host" && env -u VOPRA_AUDIO_CLI XDG_CACHE_HOME="$work/caches" node host.mjs) >"$work/host.log" 2>&1 ||
    { cat "$work/host.log" >&2; fail "the README example against the installed program"; }
cat "$work/host.log"
grep -q "at /usr/bin/VopraAudioCLI\$" "$work/host.log" || fail "the client did not start /usr/bin/VopraAudioCLI"
grep -Eq "level events: microphone [1-9][0-9]*, systemAudio [1-9][0-9]*" "$work/host.log" || fail "no level events"
grep -Eq "^[1-9][0-9]* samples" "$work/host.log" || fail "no audio events"
recordings=("$work"/caches/vopra/audio-recordings/*.m4a)
(( ${#recordings[@]} == 2 )) || fail "expected two recordings, found: ${recordings[*]}"
for file in "${recordings[@]}"; do
    info=$(ffprobe -v error -select_streams a:0 -show_entries stream=codec_name:format=duration -of csv=p=0 "$file")
    codec=$(sed -n 1p <<<"$info")
    duration=$(sed -n 2p <<<"$info")
    [[ $codec == aac ]] && awk "BEGIN { exit !($duration > 1) }" ||
        fail "$(basename "$file") is not a playable recording of more than a second: $info"
    echo "$(basename "$file"): $codec, $duration s"
done

# The addon as a host installs it: from its tarball, built from source by its install script.
addon=$(cd "$work" && npm pack --silent "$root/native-modules/toastgate" | tail -n 1)
mkdir "$work/addon"
(cd "$work/addon" && npm init -y >/dev/null && npm install --no-audit --no-fund --silent "$work/$addon" >"$work/addon.log" 2>&1) ||
    { cat "$work/addon.log" >&2; fail "npm install of the toastgate tarball"; }
(cd "$work/addon" && node -e '
  const toastgate = require("toastgate");
  const names = ["requestAuthorization", "getAuthorizationStatus", "showNotification", "setNotificationClickHandler"];
  for (const name of names) if (typeof toastgate[name] !== "function") throw new Error(`toastgate.${name} is missing`);
  console.log("toastgate loads:", Object.keys(toastgate).join(", "));') || fail "require('toastgate')"

$sudo apt-get remove -y -qq "$package" >/dev/null
installed=0
dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' && fail "$package is still installed"
left=$(while IFS= read -r path; do
    [[ $path == /usr/* && $path != /usr && -e $path ]] || continue
    # Folders the system has anyway (/usr/bin, /usr/share/man/man1) stay; nothing of the package's own.
    [[ -d $path ]] && [[ -n $(dpkg-query -S "$path" 2>/dev/null) ]] && continue
    echo "$path"
done <"$work/files")
[[ -z $left ]] || fail "left in /usr after apt-get remove: $left"
echo "removed; nothing of $package left in /usr"

#!/usr/bin/env bash
# The main job for a newcomer: builds VopraAudioCLI, makes sure a sound server is there (a private
# PulseAudio with a virtual microphone and speakers when none is reachable), and drives the program the
# way the desktop host does, printing what happened.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

source "$root/scripts/lib/build.sh"
mkdir -p "$build"
echo "Building VopraAudioCLI (the build's output: $build/demo-build.log)"
configure_and_build "$build" -- VopraAudioCLI >"$build/demo-build.log" 2>&1 ||
    { tail -n 40 "$build/demo-build.log"; echo "The build failed; see $build/demo-build.log" >&2; exit 1; }

source "$root/scripts/lib/services.sh"
run_dir=$(mktemp -d /tmp/vopra-demo.XXXXXX)
trap 'stop_services; rm -rf "$run_dir"' EXIT
if pactl info >/dev/null 2>&1; then
    echo "Using the running sound server."
else
    echo "No sound server reachable: starting a private PulseAudio with a virtual microphone and speakers."
    start_private_pulse "$run_dir/pulse"
    warm_up_sources virtual_mic speakers.monitor
    export VOPRA_DEMO_PRIVATE_SERVER=1
fi

VOPRA_CLI="$build/Sources/VopraAudioCLI/VopraAudioCLI" /usr/bin/python3 "$root/scripts/demo_session.py"

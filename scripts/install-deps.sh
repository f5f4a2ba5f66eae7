#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need. Fast when all are present:
# apt-get runs only for what is missing, and `apt-get update` at most once.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

wanted=$(cat "$root"/scripts/debian-packages.txt "$root"/native-modules/*/debian-packages.txt 2>/dev/null \
    | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for package in $wanted; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
if (( ${#missing[@]} > 0 )); then
    echo "Installing: ${missing[*]}"
    sudo=""; [[ $(id -u) -eq 0 ]] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
command -v node >/dev/null || { echo "Node.js is required for the notification addon (node and npm)"; exit 1; }

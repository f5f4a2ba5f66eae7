#!/usr/bin/env bash
# Installs the test tools (npm ci from package-lock.json: TypeScript and Node's types, for the type check)
# and runs the client's tests against the built VopraAudioCLI on the sound server at PULSE_SERVER, which
# the caller (scripts/test.sh) has started.
set -euo pipefail
cd "$(dirname "$0")"
root=$(cd ../.. && pwd)

build=${BUILD_DIR:-$root/build}
export VOPRA_AUDIO_CLI=${VOPRA_AUDIO_CLI:-$build/Sources/VopraAudioCLI/VopraAudioCLI}
# The version the program reports is the project's version in the build tree's cache.
VOPRA_VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
export VOPRA_VERSION
[[ -x "$VOPRA_AUDIO_CLI" ]] || { echo "VopraAudioCLI not built at $VOPRA_AUDIO_CLI" >&2; exit 1; }
[[ -n "${PULSE_SERVER:-}" ]] || { echo "PULSE_SERVER is not set: run through scripts/test.sh" >&2; exit 1; }

npm ci --no-audit --no-fund
node --test --test-concurrency=1 --test-timeout=120000 test/*.test.js

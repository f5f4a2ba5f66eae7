#!/usr/bin/env bash
# Runs every test suite from a fresh checkout: installs what is missing, builds, starts private
# services (a PulseAudio daemon), runs CTest and the addon's tests, and stops the services by pid; then
# the CTest suites once more in a sanitizer build (scripts/sanitize.sh asan).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build "$build" -j2

source "$root/scripts/lib/services.sh"
run_dir=$(mktemp -d /tmp/vopra-test.XXXXXX)
trap 'stop_services; rm -rf "$run_dir"' EXIT
start_private_pulse "$run_dir/pulse"
export VOPRA_TEST_PULSE_DIR="$run_dir/pulse"

status=0
(cd "$build" && ctest --output-on-failure --timeout 600) || status=1
for suite in "$root"/native-modules/*/run-tests.sh "$root"/packages/*/run-tests.sh; do
    [[ -x "$suite" ]] || continue
    echo "== $(basename "$(dirname "$suite")")"
    BUILD_DIR="$build" "$suite" || status=1
done

# The sound-server provider and the capture sources must work against PipeWire's pulse server as well.
echo "== sound-server provider and capture against PipeWire"
stop_services
if start_private_pipewire "$run_dir/pipewire"; then
    for suite in LinuxPulseProviderTests LinuxCaptureTests; do
        VOPRA_TEST_PULSE_DIR="$run_dir/pipewire" "$build/Tests/$suite" || status=1
    done
else
    status=1
fi

# Every CTest suite again under AddressSanitizer and UndefinedBehaviorSanitizer, in a tree of its own.
echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
stop_services
"$root/scripts/sanitize.sh" asan || status=1
exit $status

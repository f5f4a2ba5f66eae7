#!/usr/bin/env bash
# Runs every test suite from a fresh checkout: installs what is missing, builds, starts private
# services (a PulseAudio daemon), runs CTest and the addon's tests, installs the Debian package and uses it
# through the packed client (scripts/test-package.sh), and stops the services by pid; then runs the provider,
# capture and sandboxed-application suites against PipeWire, the CTest suites once more in a sanitizer build
# (scripts/sanitize.sh asan), and the concurrency, capture and session suites under ThreadSanitizer
# (scripts/sanitize.sh tsan).
# This is what CI runs.
#     scripts/test.sh           everything
#     scripts/test.sh --quick   the plain build's suites and the addon's only (no package, no PipeWire pass,
#                               no sanitizers)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
quick=0
case ${1:-} in
--quick) quick=1 ;;
"") ;;
*) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build "$build" -j2

source "$root/scripts/lib/services.sh"
run_dir=$(mktemp -d /tmp/vopra-test.XXXXXX)
sanitizer_build=""
# The build in the background, as a process group: paused, resumed, stopped.
signal_build() { [[ -z $sanitizer_build ]] || kill "-$1" -- "-$sanitizer_build" 2>/dev/null || true; }
trap 'signal_build CONT; signal_build TERM; stop_services; rm -rf "$run_dir"' EXIT
if (( ! quick )); then
    # The sanitizer tree builds while the plain build's suites run, at idle priority: those suites mostly
    # wait on real time, and what they ask of the processor comes first. It pauses for the suites that
    # measure real-time quality (echo reduction, how soon sound is heard, gaps in the audio): a busy machine
    # still slows a sound server and its loopbacks.
    setsid -w chrt --idle 0 env SANITIZE_BUILD_ONLY=1 "$root/scripts/sanitize.sh" asan >"$run_dir/sanitizer-build.log" 2>&1 &
    sanitizer_build=$!
fi
realtime='^(EndToEnd\.test_session|EndToEnd\.test_system_audio|EndToEnd\.test_faults|EndToEnd\.test_frozen_browser)$'
start_private_pulse "$run_dir/pulse"
export VOPRA_TEST_PULSE_DIR="$run_dir/pulse"

status=0
not_run=()
# A section's heading, with the time since the start (CI's budget is the whole run).
section() { echo "== $* [$((SECONDS / 60)) min $((SECONDS % 60)) s]"; }
# CTest, then the cases its skipped suites did not run (their lines from run_suite.py).
run_ctest() {
    (cd "$build" && ctest --output-on-failure "$@") || status=1
    local line
    while IFS= read -r line; do not_run+=("$line"); done \
        < <(grep -h '^did not run: ' "$build/Testing/Temporary/LastTest.log" || true)
}

section "plain build's suites"
run_ctest --timeout 600 -E "$realtime"
signal_build STOP
run_ctest --timeout 600 -R "$realtime"
signal_build CONT
for suite in "$root"/native-modules/*/run-tests.sh "$root"/packages/*/run-tests.sh; do
    [[ -x "$suite" ]] || continue
    section "$(basename "$(dirname "$suite")")"
    BUILD_DIR="$build" "$suite" || status=1
done

if (( ! quick )); then
    # Installs the Debian package, uses it through the packed client as a host would, and removes it. Nothing
    # there measures real time, so the sanitizer build goes on beside it.
    section "Debian package and npm tarballs"
    package_log="$run_dir/package.log"
    BUILD_DIR="$build" "$root/scripts/test-package.sh" 2>&1 | tee "$package_log" || status=1
    while IFS= read -r line; do not_run+=("$line"); done < <(grep -h '^did not run: ' "$package_log" || true)
fi

if (( ! quick )); then
    # The sound-server provider, the capture sources and the permission probe must work against PipeWire's
    # pulse server as well, sandboxed applications are named by what that server finds on their sockets, and
    # recording applications are reported as they are on PulseAudio.
    section "sound-server provider, capture, permissions and meeting detection against PipeWire"
    stop_services
    signal_build STOP
    if start_private_pipewire "$run_dir/pipewire"; then
        VOPRA_TEST_PULSE_DIR="$run_dir/pipewire" run_ctest --timeout 600 -R '^(LinuxPulseProviderTests|LinuxCaptureTests|LinuxOutputMonitorTests|EndToEnd.test_system_audio|EndToEnd.test_sandboxed_apps|EndToEnd.test_meeting_detection|EndToEnd.test_permissions)$'
    else
        status=1
    fi
    signal_build CONT

    # Every CTest suite again under AddressSanitizer and UndefinedBehaviorSanitizer, in a tree of its own.
    section "AddressSanitizer and UndefinedBehaviorSanitizer"
    stop_services
    if ! wait "$sanitizer_build"; then
        tail -n 50 "$run_dir/sanitizer-build.log"
        status=1
    fi
    sanitizer_build=""
    # The ThreadSanitizer tree (its suites' targets only) builds while the ASan suites run, at idle priority.
    setsid -w chrt --idle 0 env SANITIZE_BUILD_ONLY=1 "$root/scripts/sanitize.sh" tsan >"$run_dir/tsan-build.log" 2>&1 &
    sanitizer_build=$!
    SANITIZE_NOT_RUN="$run_dir/sanitizer-not-run" "$root/scripts/sanitize.sh" asan || status=1
    if [[ -f "$run_dir/sanitizer-not-run" ]]; then
        while IFS= read -r line; do not_run+=("$line (sanitizer build)"); done < "$run_dir/sanitizer-not-run"
    fi

    # The concurrency, capture, session and command-loop suites under ThreadSanitizer; a report fails the run.
    section "ThreadSanitizer"
    if ! wait "$sanitizer_build"; then
        tail -n 50 "$run_dir/tsan-build.log"
        status=1
    fi
    sanitizer_build=""
    SANITIZE_NOT_RUN="$run_dir/tsan-not-run" "$root/scripts/sanitize.sh" tsan || status=1
    if [[ -f "$run_dir/tsan-not-run" ]]; then
        while IFS= read -r line; do not_run+=("$line (ThreadSanitizer build)"); done < "$run_dir/tsan-not-run"
    fi
fi

if (( ${#not_run[@]} > 0 )); then
    section "cases that did not run"
    printf '%s\n' "${not_run[@]}"
fi
section "done"
exit $status

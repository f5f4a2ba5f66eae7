#!/usr/bin/env bash
# Builds the program and its tests under a sanitizer (GCC, a tree of its own) and runs them through CTest
# against a private sound server, the way scripts/test.sh does.
#     scripts/sanitize.sh asan   AddressSanitizer and UndefinedBehaviorSanitizer: every CTest suite
#     scripts/sanitize.sh tsan   ThreadSanitizer: the concurrency, capture, session and command-loop tests
# With SANITIZE_BUILD_ONLY=1 it builds and stops there (scripts/test.sh builds while other suites run).
# Reports go to files, so that one from the program under an end-to-end test is not lost in its stderr;
# any report fails the run. Third-party reports are suppressed in scripts/sanitizers/, each with its reason.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-asan}
build=${SANITIZE_BUILD_DIR:-$root/build-$kind}
suppressions=$root/scripts/sanitizers

case $kind in
asan)
    flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
    targets=(all)
    selection=()
    ;;
tsan)
    flags="-fsanitize=thread -fno-omit-frame-pointer"
    targets=(ConcurrencyTests MicrophoneCaptureTests SystemAudioCaptureTests LinuxCaptureTests AudioSessionTests CommandLoopTests)
    selection=(-R "^($(IFS='|'; echo "${targets[*]}"))\$")
    # This case lines the two sources up against the session's sweep, a real 100 ms timer, while the test
    # moves a simulated clock: several times slower under this sanitizer, a block waited past two sweeps and
    # went out without its reference. It runs in the plain and ASan builds.
    export GTEST_FILTER="-AudioSession.TheCancellerGetsEachReferenceFrameBeforeTheMicrophoneFrameOfTheSameMoment"
    filtered="did not run: AudioSessionTests.TheCancellerGetsEachReferenceFrameBeforeTheMicrophoneFrameOfTheSameMoment (timed against a real timer: plain and ASan builds only)"
    ;;
*)
    echo "usage: $0 asan|tsan" >&2
    exit 2
    ;;
esac

source "$root/scripts/lib/build.sh"
# Warnings stay warnings here: at -O1 under the sanitizers GCC's flow analysis reports uninitialised reads
# inside the standard library's own headers (std::regex's std::function), which the plain build does not.
# Line tables (-g1) are all a report's stack needs, and build much faster than full debug information; -O1,
# as the sanitizers advise, compiles the template-heavy sources in far less time than -O2.
configure_and_build "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DVOPRA_BENCHMARKS=OFF -DVOPRA_WERROR=OFF -- "${targets[@]}"
[[ ${SANITIZE_BUILD_ONLY:-0} == 1 ]] && exit 0

source "$root/scripts/lib/services.sh"
run_dir=$(mktemp -d /tmp/vopra-$kind.XXXXXX)
trap 'stop_services; rm -rf "$run_dir"' EXIT
start_private_pulse "$run_dir/pulse"
export VOPRA_TEST_PULSE_DIR="$run_dir/pulse"

reports=$run_dir/reports
mkdir -p "$reports"
export ASAN_OPTIONS="log_path=$reports/asan:detect_stack_use_after_return=1:strict_init_order=1"
export LSAN_OPTIONS="suppressions=$suppressions/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
export VOPRA_SANITIZER=$kind # tests that measure real-time quality skip themselves
export TSAN_OPTIONS="log_path=$reports/tsan:suppressions=$suppressions/tsan.supp:second_deadlock_stack=1:history_size=4"

status=0
(cd "$build" && ctest --output-on-failure --timeout 900 "${selection[@]}") || status=1
# The cases that skipped suites did not run: to the file scripts/test.sh names, or here.
# (Not through /dev/stdout: opening it truncates a log file that standard output goes to.)
if [[ -n ${SANITIZE_NOT_RUN:-} ]]; then
    grep -h '^did not run: ' "$build/Testing/Temporary/LastTest.log" > "$SANITIZE_NOT_RUN" || true
    [[ -z ${filtered:-} ]] || echo "$filtered" >> "$SANITIZE_NOT_RUN"
else
    grep -h '^did not run: ' "$build/Testing/Temporary/LastTest.log" || true
    [[ -z ${filtered:-} ]] || echo "$filtered"
fi
if compgen -G "$reports/*" >/dev/null; then
    echo "== sanitizer reports"
    cat "$reports"/*
    status=1
fi
exit $status

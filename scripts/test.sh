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
# The console gets the section headings, each part's summary, what failed with its output, and the cases
# that did not run; everything, the build included, goes to the log it names at the start and the end
# (TEST_LOG, else test.log in the build tree).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
quick=0
case ${1:-} in
--quick) quick=1 ;;
"") ;;
*) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac

log=${TEST_LOG:-$build/test.log}
mkdir -p "$(dirname "$log")"
exec 3>&1 >"$log" 2>&1 # the console stays on 3
# A line for the console and the log.
say() { printf '%s\n' "$@"; printf '%s\n' "$@" >&3; }
# A file's lines for the console (they are in the log already).
show() { cat "$@" >&3; }
say "Test run; the whole output goes to $log"

source "$root/scripts/lib/build.sh"
source "$root/scripts/lib/services.sh"
run_dir=$(mktemp -d /tmp/vopra-test.XXXXXX)
sanitizer_build=""
# The build in the background, as a process group: paused, resumed, stopped.
signal_build() { [[ -z $sanitizer_build ]] || kill "-$1" -- "-$sanitizer_build" 2>/dev/null || true; }
finished=0 # set where the run ends on purpose
# A run that stops early (a script error) says so on the console, with the log's last lines.
on_exit() {
    local code=$?
    signal_build CONT
    signal_build TERM
    stop_services
    rm -rf "$run_dir"
    if (( ! finished )); then
        say "stopped before the end (status $code); the log's last lines:"
        tail -n 15 "$log" >&3
    fi
    say "The whole output: $log"
}
trap on_exit EXIT

status=0
not_run=()
# A section's heading, with the time since the start (CI's budget is the whole run).
section() { say "== $* [$((SECONDS / 60)) min $((SECONDS % 60)) s]"; }

# For the console: a CTest run's summary (from "% tests passed" on) and, when it failed, each failed
# suite's output as CTest logged it. $1: the tree; $2: CTest's output; $3: CTest's status.
report_ctest() {
    local tree=$1 output=$2 failed=$3 name
    sed -n '/^[0-9]*% tests passed/,$p' "$output" |
        sed '/^Label Time Summary/,/^$/d;/^Errors while running CTest/,$d;/^== sanitizer reports/,$d;/^$/d' >&3
    (( failed )) || return 0
    [[ -s $tree/Testing/Temporary/LastTestsFailed.log ]] || { show "$output"; return 0; }
    while IFS=: read -r _ name; do
        say "---- output of $name"
        # The suite's block in CTest's log: from its "Output:" rule to "<end of output>".
        awk -v name="$name" '
            $0 ~ "^[0-9]+/[0-9]+ Test: " && substr($0, index($0, "Test: ") + 6) == name { found = 1; next }
            found && /^<end of output>/ { exit }
            found && started { print }
            found && /^-+$/ && !started { started = 1 }' "$tree/Testing/Temporary/LastTest.log" >&3
    done < "$tree/Testing/Temporary/LastTestsFailed.log"
}
# The cases that skipped suites did not run (their lines from run_suite.py). $1: the tree; $2: a note.
collect_not_run() {
    local line
    while IFS= read -r line; do not_run+=("$line${2:+ ($2)}"); done \
        < <(grep -h '^did not run: ' "$1/Testing/Temporary/LastTest.log" || true)
}
run_ctest() {
    local output=$run_dir/ctest.out failed=0
    (cd "$build" && ctest --output-on-failure "$@") 2>&1 | tee "$output" || failed=1
    report_ctest "$build" "$output" "$failed"
    collect_not_run "$build"
    (( ! failed )) || status=1
}
# A script's output to the log; on failure to the console as well. $1: a name for the console.
part_output=$run_dir/part.out
run_part() {
    local name=$1 output=$part_output began=$SECONDS line
    shift
    if "$@" 2>&1 | tee "$output"; then
        say "$name: passed ($((SECONDS - began)) s)"
    else
        say "$name: FAILED; its output:"
        show "$output"
        status=1
    fi
    while IFS= read -r line; do not_run+=("$line"); done < <(grep -h '^did not run: ' "$output" || true)
}
# Node's test runner: its counts, and the tests it skipped as "did not run" lines. $1: the suite's name.
run_node_suite() {
    local name=$1 output=$part_output line
    shift
    run_part "$name" "$@"
    sed -n 's/^# \(tests\|pass\|fail\|skipped\) \([0-9]*\)$/\2 \1/p' "$output" | paste -sd ',' | sed 's/,/, /g' >&3
    while IFS= read -r line; do not_run+=("did not run: $name: $line"); done \
        < <(sed -n 's/^ *ok [0-9]* - \(.*\) # SKIP *\(.*\)$/\1 (\2)/p' "$output")
}

section "installing what is missing, building"
configure_and_build "$build" || { say "the build failed; its last lines:"; tail -n 40 "$log" >&3; finished=1; exit 1; }

if (( ! quick )); then
    # The sanitizer tree builds while the plain build's suites run, at idle priority: those suites mostly
    # wait on real time, and what they ask of the processor comes first. It pauses for the suites that
    # measure real-time quality (echo reduction, how soon sound is heard, gaps in the audio): a busy machine
    # still slows a sound server and its loopbacks.
    setsid -w chrt --idle 0 env SANITIZE_BUILD_ONLY=1 "$root/scripts/sanitize.sh" asan >"$run_dir/asan-build.log" 2>&1 &
    sanitizer_build=$!
fi
realtime='^(EndToEnd\.test_session|EndToEnd\.test_system_audio|EndToEnd\.test_faults|EndToEnd\.test_frozen_browser)$'
start_private_pulse "$run_dir/pulse"
export VOPRA_TEST_PULSE_DIR="$run_dir/pulse"

section "plain build's suites"
run_ctest --timeout 600 -E "$realtime"
say "the suites that measure real-time quality:"
signal_build STOP
run_ctest --timeout 600 -R "$realtime"
signal_build CONT
for suite in "$root"/native-modules/*/run-tests.sh "$root"/packages/*/run-tests.sh; do
    [[ -x "$suite" ]] || continue
    name=$(basename "$(dirname "$suite")")
    section "$name"
    run_node_suite "$name" env BUILD_DIR="$build" "$suite"
done

if (( ! quick )); then
    # Installs the Debian package, uses it through the packed client as a host would, and removes it. Nothing
    # there measures real time, so the sanitizer build goes on beside it.
    section "Debian package and npm tarballs"
    run_part "package" env BUILD_DIR="$build" "$root/scripts/test-package.sh"

    # The sound-server provider, the capture sources and the permission probe must work against PipeWire's
    # pulse server as well, sandboxed applications are named by what that server finds on their sockets, and
    # recording applications are reported as they are on PulseAudio.
    section "sound-server provider, capture, permissions and meeting detection against PipeWire"
    stop_services
    signal_build STOP
    if start_private_pipewire "$run_dir/pipewire"; then
        VOPRA_TEST_PULSE_DIR="$run_dir/pipewire" run_ctest --timeout 600 -R '^(LinuxPulseProviderTests|LinuxCaptureTests|LinuxOutputMonitorTests|EndToEnd.test_system_audio|EndToEnd.test_sandboxed_apps|EndToEnd.test_meeting_detection|EndToEnd.test_permissions)$'
    else
        say "PipeWire did not start; see $log"
        status=1
    fi
    signal_build CONT
    stop_services

    # A sanitizer pass: its build (started in the background) must succeed, then its suites run. Reports
    # (printed by sanitize.sh after "== sanitizer reports") fail it. $1: asan or tsan; $2: a note for the
    # cases that did not run.
    sanitizer_pass() {
        local kind=$1 note=$2 failed=0 built=1
        local tree=${SANITIZE_BUILD_DIR:-$root/build-$kind} output=$run_dir/$kind.out
        wait "$sanitizer_build" || built=0
        sanitizer_build=""
        cat "$run_dir/$kind-build.log"
        [[ $kind == tsan ]] || start_tsan_build
        if (( ! built )); then
            say "the $kind build failed; its last lines:"
            tail -n 50 "$run_dir/$kind-build.log" >&3
            status=1
            return
        fi
        SANITIZE_NOT_RUN="$run_dir/$kind-not-run" "$root/scripts/sanitize.sh" "$kind" 2>&1 | tee "$output" || failed=1
        report_ctest "$tree" "$output" "$failed"
        sed -n '/^== sanitizer reports/,$p' "$output" >&3
        if [[ -f "$run_dir/$kind-not-run" ]]; then
            while IFS= read -r line; do not_run+=("$line ($note)"); done < "$run_dir/$kind-not-run"
        fi
        (( ! failed )) || status=1
    }
    # The ThreadSanitizer tree (its suites' targets only) builds while the ASan suites run, at idle priority.
    start_tsan_build() {
        setsid -w chrt --idle 0 env SANITIZE_BUILD_ONLY=1 "$root/scripts/sanitize.sh" tsan >"$run_dir/tsan-build.log" 2>&1 &
        sanitizer_build=$!
    }

    # Every CTest suite again under AddressSanitizer and UndefinedBehaviorSanitizer, in a tree of its own.
    section "AddressSanitizer and UndefinedBehaviorSanitizer"
    sanitizer_pass asan "sanitizer build"
    # The concurrency, capture, session and command-loop suites under ThreadSanitizer; a report fails the run.
    section "ThreadSanitizer"
    sanitizer_pass tsan "ThreadSanitizer build"
fi

if (( ${#not_run[@]} > 0 )); then
    section "cases that did not run"
    say "${not_run[@]}"
fi
finished=1
section "done: $( (( status )) && echo FAILED || echo passed)"
exit $status

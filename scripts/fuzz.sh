#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time (default 60 s), one after the
# other on one core; prints the executions per target and in total. Seeds come from Fuzz/corpus/<target>;
# what a run learns stays in the build tree, and a crashing input is left there as crash-<hash>.
#     scripts/fuzz.sh [seconds-per-target] [target...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${1:-60}
shift || true
targets=("$@")
(( ${#targets[@]} > 0 )) || targets=(RequestDecoding RequestRoundTrip SessionLog BrowserRules)

source "$root/scripts/lib/build.sh"
configure_and_build "$build" -DVOPRA_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -- "${targets[@]/%/Fuzzer}"

declare -A dictionaries=([RequestDecoding]=request.dict [RequestRoundTrip]=request.dict [SessionLog]=session-log.dict)
status=0
total=0
report=()
for target in "${targets[@]}"; do
    corpus="$build/corpus/$target"
    artifacts="$build/artifacts/$target"
    mkdir -p "$corpus" "$artifacts"
    options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1
             -artifact_prefix="$artifacts/")
    [[ -n "${dictionaries[$target]:-}" ]] && options+=(-dict="$root/Fuzz/${dictionaries[$target]}")
    echo "== $target: ${seconds} s"
    log="$build/$target.log"
    result=ok
    "$build/Fuzz/${target}Fuzzer" "${options[@]}" "$corpus" "$root/Fuzz/corpus/$target" >"$log" 2>&1 || {
        result="FAILED (see $log and $artifacts)"
        status=1
    }
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    executions=${executions:-0}
    total=$((total + executions))
    report+=("$(printf '%-18s %12d executions  %s' "$target" "$executions" "$result")")
done
printf '%s\n' "${report[@]}"
printf '%-18s %12d executions\n' total "$total"
exit $status

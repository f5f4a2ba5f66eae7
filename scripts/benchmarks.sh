#!/usr/bin/env bash
# Every benchmark in one run: builds, starts a private sound server, runs the voice chain, platform,
# protocol, session, latency and echo-cancellation benchmarks, and writes docs/FIGURES.md whole from what
# they print (the table, how each row is measured, the run's date, commit and machine load). The programs'
# own output goes to a log it names. $1: session seconds (20 by default); $2: voice-chain minutes (2).
#     scripts/benchmarks.sh [session seconds] [voice-chain minutes]
# FIGURES_FILE writes somewhere else than docs/FIGURES.md.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
figures=${FIGURES_FILE:-$root/docs/FIGURES.md}
log=$build/benchmarks.log
mkdir -p "$build"
echo "The programs' output: $log"
source "$root/scripts/lib/build.sh"
configure_and_build "$build" -- VopraAudioCLI VoiceChainBenchmark PlatformBenchmark ProtocolBenchmark \
    SessionStartBenchmark AecOfflineBenchmark PacedFloorBenchmark >"$log" 2>&1 || { tail -n 30 "$log"; exit 1; }
source "$root/scripts/lib/services.sh"
run_dir=$(mktemp -d /tmp/vopra-benchmarks.XXXXXX)
trap 'stop_services; rm -rf "$run_dir"' EXIT
# Without the silent clock players, as in scripts/benchmark-session.sh: audio moves in pieces the size a
# sound card's clock gives, not the players' 1-2 ms writes.
start_private_pulse "$run_dir/pulse" unclocked
export XDG_CACHE_HOME="$run_dir/caches"
# The file is replaced only by a whole run.
/usr/bin/python3 "$root/Benchmarks/benchmark_table.py" "$build" "${1:-20}" "${2:-2}" >"$run_dir/FIGURES.md" 2>>"$log" ||
    { tail -n 30 "$log"; echo "benchmarks failed; $figures is unchanged (see $log)" >&2; exit 1; }
mv "$run_dir/FIGURES.md" "$figures"
echo "Wrote $figures"

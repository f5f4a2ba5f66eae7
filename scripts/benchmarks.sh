#!/usr/bin/env bash
# Every benchmark in one run: builds, starts a private sound server, runs the voice chain, platform,
# protocol, session, latency and echo-cancellation benchmarks, and prints one markdown table of figures (the programs' own
# output goes to stderr). $1: session seconds (20 by default); $2: voice-chain minutes (2 by default).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
{
    "$root/scripts/install-deps.sh"
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
    cmake --build "$build" -j2 --target VopraAudioCLI VoiceChainBenchmark PlatformBenchmark ProtocolBenchmark SessionStartBenchmark AecOfflineBenchmark PacedFloorBenchmark
} >&2  # stdout is the table
source "$root/scripts/lib/services.sh"
run_dir=$(mktemp -d /tmp/vopra-benchmarks.XXXXXX)
trap 'stop_services; rm -rf "$run_dir"' EXIT
# Without the silent clock players, as in scripts/benchmark-session.sh: audio moves in pieces the size a
# sound card's clock gives, not the players' 1-2 ms writes.
start_private_pulse "$run_dir/pulse" unclocked
export XDG_CACHE_HOME="$run_dir/caches"
/usr/bin/python3 "$root/Benchmarks/benchmark_table.py" "$build" "${1:-20}" "${2:-2}"

#!/usr/bin/env bash
# The session benchmark: builds, starts a private sound server, runs a session of $1 seconds (60 by
# default) and prints its cost beside the standalone cost of its parts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
source "$root/scripts/lib/build.sh"
configure_and_build "$build" -- VopraAudioCLI VoiceChainBenchmark PlatformBenchmark PacedFloorBenchmark
source "$root/scripts/lib/services.sh"
run_dir=$(mktemp -d /tmp/vopra-bench.XXXXXX)
trap 'stop_services; rm -rf "$run_dir"' EXIT
# No silent clock players: their tiny writes make the server hand out audio in 1-2 ms pieces, which a
# sound card's clock does not.
start_private_pulse "$run_dir/pulse" unclocked
export XDG_CACHE_HOME="$run_dir/caches"
/usr/bin/python3 "$root/Benchmarks/session_benchmark.py" "$build" "${1:-60}"

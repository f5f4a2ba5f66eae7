#!/usr/bin/env bash
# Runs a command against a private sound server with the test devices (virtual speakers "speakers" and
# "speakers2", virtual microphones "virtual_mic" and "virtual_mic2" fed by the sinks "micfeed" and
# "micfeed2"), with both default sources read from once, then stops the server by pid and removes its folder.
# Exits with the command's status.
#     scripts/with-sound-server.sh [--pipewire] <command...>
# PulseAudio by default; --pipewire starts PipeWire with its pulse server instead. The command sees
# PULSE_SERVER and VOPRA_TEST_PULSE_DIR, e.g.
#     scripts/with-sound-server.sh ctest --test-dir build --output-on-failure -R LinuxCaptureTests
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

server=pulse
if [[ "${1:-}" == --pipewire ]]; then
    server=pipewire
    shift
fi
if (( $# == 0 )); then
    echo "usage: $0 [--pipewire] <command...>" >&2
    exit 2
fi

source "$root/scripts/lib/services.sh"
run_dir=$(mktemp -d /tmp/vopra-sound.XXXXXX)
trap 'stop_services; rm -rf "$run_dir"' EXIT
# Signals end the command first (it gets them too, as part of the terminal's process group), then the trap.
trap 'exit 130' INT
trap 'exit 143' TERM
if [[ $server == pipewire ]]; then
    start_private_pipewire "$run_dir/$server"
else
    start_private_pulse "$run_dir/$server"
fi
# As the demo does: a fresh server's first reader otherwise waits a second or more for audio, which a short
# session would lose from its recordings.
warm_up_sources virtual_mic speakers.monitor
export VOPRA_TEST_PULSE_DIR="$run_dir/$server"

status=0
"$@" || status=$?
exit $status

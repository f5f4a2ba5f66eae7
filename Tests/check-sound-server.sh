#!/usr/bin/env bash
# Passes when PULSE_SERVER and VOPRA_TEST_PULSE_DIR name a running private sound server with the test
# devices of scripts/lib/services.sh; otherwise says in one line how to get one.
how="run the tests through scripts/with-sound-server.sh, e.g. scripts/with-sound-server.sh ctest --test-dir build"
if [[ -z "${PULSE_SERVER:-}" || -z "${VOPRA_TEST_PULSE_DIR:-}" ]]; then
    echo "no private sound server (PULSE_SERVER and VOPRA_TEST_PULSE_DIR are not both set): $how"
    exit 1
fi
# One try, no retries: a server that is not there refuses at once.
if ! sources=$(timeout 5 pactl list short sources 2>/dev/null) || ! sinks=$(timeout 5 pactl list short sinks 2>/dev/null); then
    echo "no sound server answers at $PULSE_SERVER: $how"
    exit 1
fi
missing=()
for sink in speakers speakers2 micfeed micfeed2; do
    cut -f2 <<<"$sinks" | grep -qx "$sink" || missing+=("$sink")
done
for source in virtual_mic virtual_mic2; do
    cut -f2 <<<"$sources" | grep -qx "$source" || missing+=("$source")
done
if (( ${#missing[@]} > 0 )); then
    echo "the sound server at $PULSE_SERVER lacks the test devices (${missing[*]}): $how"
    exit 1
fi
echo "private sound server at $PULSE_SERVER with the test devices"

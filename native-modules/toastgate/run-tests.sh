#!/usr/bin/env bash
# Builds the addon (npm install) and runs its tests on a private session bus, so that
# neither a desktop's bus nor its notification daemon is touched.
set -euo pipefail
cd "$(dirname "$0")"

workdir=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$workdir"
}
trap cleanup EXIT

npm install --no-audit --no-fund

# A session bus without service directories: nothing installed on the machine gets
# activated as the notification service behind the tests' back.
cat >"$workdir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$workdir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
# Its own messages go to a log: as root it tries to raise its descriptor limit, which a container refuses.
dbus-daemon --config-file="$workdir/bus.conf" --nofork --nopidfile --print-address=3 3>"$workdir/address" 2>"$workdir/dbus.log" &
pids+=($!)
for _ in $(seq 100); do
  [[ -s "$workdir/address" ]] && break
  kill -0 "${pids[-1]}" 2>/dev/null || { echo "dbus-daemon did not start:" >&2; cat "$workdir/dbus.log" >&2; exit 1; }
  sleep 0.1
done
[[ -s "$workdir/address" ]] || { echo "dbus-daemon gave no address" >&2; exit 1; }

DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$workdir/address")
export DBUS_SESSION_BUS_ADDRESS
export TOASTGATE_TEST_BUS=1
unset DBUS_SYSTEM_BUS_ADDRESS

# A display for the test with a real notification daemon (dunst).
unset DISPLAY
if command -v Xvfb >/dev/null; then
  exec 4>"$workdir/display"
  Xvfb -displayfd 4 -screen 0 1024x768x24 -nolisten tcp >"$workdir/xvfb.log" 2>&1 &
  pids+=($!)
  exec 4>&-
  for _ in $(seq 100); do
    [[ -s "$workdir/display" ]] && break
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  if [[ -s "$workdir/display" ]]; then
    DISPLAY=":$(head -n1 "$workdir/display")"
    export DISPLAY
  else
    echo "Xvfb did not start; the test with a real daemon is skipped" >&2
  fi
fi

node --test --test-concurrency=1 test/*.test.js

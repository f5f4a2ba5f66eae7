# Private services for tests and the demo, started in a folder of their own and stopped by pid.
# Source this file; call stop_services when done (the callers trap it on EXIT).

SERVICE_PIDS=()

stop_services() {
    local pid
    for pid in "${SERVICE_PIDS[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${SERVICE_PIDS[@]}"; do
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$pid" 2>/dev/null || true
    done
    SERVICE_PIDS=()
}

# The virtual devices every private sound server gets: two virtual speakers ("speakers", the default sink;
# "speakers2"), a feed sink whose monitor is remapped into a virtual microphone ("virtual_mic", the default
# source), and a second virtual microphone ("virtual_mic2", fed by "micfeed2"). Needs PULSE_SERVER.
load_virtual_devices() {
    pactl load-module module-null-sink sink_name=speakers rate=48000 sink_properties=device.description=Virtual_Speakers >/dev/null &&
    pactl load-module module-null-sink sink_name=speakers2 rate=48000 sink_properties=device.description=Second_Speakers >/dev/null &&
    pactl load-module module-null-sink sink_name=micfeed rate=48000 sink_properties=device.description=Microphone_Feed >/dev/null &&
    pactl load-module module-null-sink sink_name=micfeed2 rate=48000 sink_properties=device.description=Second_Microphone_Feed >/dev/null &&
    wait_for_source micfeed.monitor && wait_for_source micfeed2.monitor &&
    pactl load-module module-remap-source source_name=virtual_mic master=micfeed.monitor source_properties=device.description=Virtual_Microphone >/dev/null &&
    pactl load-module module-remap-source source_name=virtual_mic2 master=micfeed2.monitor source_properties=device.description=Second_Virtual_Microphone >/dev/null &&
    wait_for_source virtual_mic && wait_for_source virtual_mic2 &&
    until_done pactl set-default-sink speakers &&
    until_done pactl set-default-source virtual_mic
}

# Runs the command until it succeeds (5 s at most): PipeWire refuses defaults until its session manager
# is up.
until_done() {
    for _ in $(seq 100); do
        "$@" 2>/dev/null && return 0
        sleep 0.05
    done
    "$@"
}

# PipeWire creates what a module makes after pactl has returned.
wait_for_source() {
    for _ in $(seq 100); do
        pactl list short sources 2>/dev/null | cut -f2 | grep -qx "$1" && return 0
        sleep 0.05
    done
    echo "source $1 did not appear" >&2
    return 1
}

# Waits until the sound server at PULSE_SERVER answers; $1 is the log to point at when it does not.
wait_for_sound_server() {
    for _ in $(seq 100); do
        pactl info >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    echo "private sound server did not start; see $1" >&2
    return 1
}

# Starts a private PulseAudio with the virtual devices above. Exports PULSE_SERVER. With "unclocked" as $2
# the sinks get no silent players: audio then moves in bigger pieces, as with a sound card, but an idle sink
# is slow to notice a new reader (fine when something plays throughout, as in the session benchmark).
start_private_pulse() {
    local dir=$1 clocking=${2:-clocked}
    mkdir -p "$dir"
    cat > "$dir/default.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
PA
    HOME="$dir" XDG_RUNTIME_DIR="$dir" PULSE_RUNTIME_PATH="$dir" PULSE_STATE_PATH="$dir" \
        pulseaudio -n -F "$dir/default.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
        --disallow-exit=yes --log-target=file:"$dir/pulse.log" >/dev/null 2>&1 &
    SERVICE_PIDS+=($!)
    export PULSE_SERVER="unix:$dir/native"
    wait_for_sound_server "$dir/pulse.log" && load_virtual_devices || return 1
    [[ "$clocking" == unclocked ]] || keep_sinks_clocked
}

# An idle null sink sleeps for its whole latency (2 s) and only then notices a new low-latency reader, so
# capture would start late and in bursts. A silent low-latency player on each keeps it ticking in
# 20 ms steps, the way a real sound card's clock does.
keep_sinks_clocked() {
    local sink
    for sink in speakers speakers2 micfeed micfeed2; do
        pacat --playback --raw --latency-msec=20 --device="$sink"             --property=application.name=sink-clock /dev/zero >/dev/null 2>&1 &
        SERVICE_PIDS+=($!)
    done
}

# The first reader of a fresh server's source waits a second or more for its first audio. Reading a little
# from each source first lets a session that follows get audio at once (the demo's session is short).
warm_up_sources() {
    local source pids=()
    for source in "$@"; do
        (timeout 5 parecord --raw --latency-msec=20 --device="$source" 2>/dev/null | head -c 9600 >/dev/null || true) &
        pids+=($!)
    done
    wait "${pids[@]}"
}

# Starts a private PipeWire (a session bus, PipeWire, WirePlumber and its pulse server) with the same
# virtual devices. Exports PULSE_SERVER.
start_private_pipewire() {
    local dir=$1
    mkdir -p "$dir/config" "$dir/state"
    local env=(env XDG_RUNTIME_DIR="$dir" HOME="$dir" XDG_CONFIG_HOME="$dir/config" XDG_STATE_HOME="$dir/state"
               DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus")
    dbus-daemon --session --nofork --address="unix:path=$dir/bus" >/dev/null 2>&1 &
    SERVICE_PIDS+=($!)
    for _ in $(seq 50); do [[ -S "$dir/bus" ]] && break; sleep 0.1; done
    "${env[@]}" pipewire >"$dir/pipewire.log" 2>&1 &
    SERVICE_PIDS+=($!)
    # The session manager gives up when PipeWire is not listening yet.
    for _ in $(seq 50); do [[ -S "$dir/pipewire-0" ]] && break; sleep 0.1; done
    "${env[@]}" wireplumber >"$dir/wireplumber.log" 2>&1 &
    SERVICE_PIDS+=($!)
    "${env[@]}" pipewire-pulse >"$dir/pipewire-pulse.log" 2>&1 &
    SERVICE_PIDS+=($!)
    export PULSE_SERVER="unix:$dir/pulse/native"
    wait_for_sound_server "$dir/pipewire-pulse.log" && load_virtual_devices
}

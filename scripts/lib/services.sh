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

# Starts a private PulseAudio with two virtual speakers ("speakers", the default sink; "speakers2"),
# a feed sink whose monitor is remapped into a virtual microphone ("virtual_mic", the default source),
# and a second virtual microphone ("virtual_mic2", fed by "micfeed2"). Exports PULSE_SERVER.
start_private_pulse() {
    local dir=$1
    mkdir -p "$dir"
    cat > "$dir/default.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
load-module module-null-sink sink_name=speakers rate=48000 sink_properties=device.description=Virtual_Speakers
load-module module-null-sink sink_name=speakers2 rate=48000 sink_properties=device.description=Second_Speakers
load-module module-null-sink sink_name=micfeed rate=48000 sink_properties=device.description=Microphone_Feed
load-module module-null-sink sink_name=micfeed2 rate=48000 sink_properties=device.description=Second_Microphone_Feed
load-module module-remap-source source_name=virtual_mic master=micfeed.monitor source_properties=device.description=Virtual_Microphone
load-module module-remap-source source_name=virtual_mic2 master=micfeed2.monitor source_properties=device.description=Second_Virtual_Microphone
set-default-sink speakers
set-default-source virtual_mic
PA
    HOME="$dir" XDG_RUNTIME_DIR="$dir" PULSE_RUNTIME_PATH="$dir" PULSE_STATE_PATH="$dir" \
        pulseaudio -n -F "$dir/default.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
        --disallow-exit=yes --log-target=file:"$dir/pulse.log" >/dev/null 2>&1 &
    SERVICE_PIDS+=($!)
    export PULSE_SERVER="unix:$dir/native"
    for _ in $(seq 100); do
        pactl info >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    echo "private PulseAudio did not start; see $dir/pulse.log" >&2
    return 1
}

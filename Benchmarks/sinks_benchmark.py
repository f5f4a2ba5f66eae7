"""What more sinks cost a session: VopraAudioCLI runs a default session (both sources at 16 kHz, AEC + AGC +
VAD, two recordings) with speech playing throughout on one, two and three sinks; every other sink has a
monitor stream mixed into the system track. Before those, two runs with speech on the default sink only
measure what an idle sink's stream costs: with the third sink loaded and idle, once on a server that never
suspends a sink (as the test server) and once with automatic suspend (as a desktop's). Prints the
program's and the sound server's CPU as a share of one core for each; asserts nothing.

Usage (from scripts/benchmarks.sh, with a private sound server running):
    sinks_benchmark.py <build dir> [seconds per run]
"""

import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "Tests", "EndToEnd"))
from audio import speech_file  # noqa: E402
from harness import CLI  # noqa: E402
from session_benchmark import cpu_seconds, thread_cpu  # noqa: E402

SPEECH = ["This is the far end, answering with a few numbers.",
          "And this is a video in another window, talking over it.",
          "A third voice, from a headset nobody chose as the default."]


def continuous_player(path, device):
    """One playback stream of `path` repeated, so the sink plays throughout without gaps."""
    return subprocess.Popen(["sh", "-c", 'sox -q "$1" -t wav - repeat 1000 | paplay --device="$2"', "play", path, device],
                            start_new_session=True)


def server_pid():
    """The private PulseAudio that PULSE_SERVER points at (its socket is in its own folder)."""
    folder = os.path.dirname(os.environ.get("PULSE_SERVER", "").replace("unix:", "", 1))
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as cmdline:
                args = cmdline.read().split(b"\0")
        except OSError:
            continue
        if args and os.path.basename(args[0]) == b"pulseaudio" and folder and any(folder.encode() in a for a in args):
            return int(entry)
    return None


def session_share(seconds, sinks):
    players = [continuous_player(speech_file("This is the benchmark speaker talking about the quarterly plan."),
                                 "micfeed")]
    players += [continuous_player(speech_file(text), sink) for text, sink in zip(SPEECH, sinks)]
    cli = CLI()
    try:
        time.sleep(1.0)
        cli.next_message()
        cli.request("start", timeout=30)
        cli.drain(2.0)  # every sink's monitor is open
        pid = cli.proc.pid
        server = server_pid()
        start = cpu_seconds(pid)
        server_start = cpu_seconds(server) if server else 0.0
        threads = thread_cpu(pid).get("vopra-pulse", 0.0)
        began = time.monotonic()
        while time.monotonic() - began < seconds:
            cli.drain(1.0)
            cli.messages.clear()
        wall = time.monotonic() - began
        share = (cpu_seconds(pid) - start) / wall
        client = (thread_cpu(pid).get("vopra-pulse", 0.0) - threads) / wall
        server_share = (cpu_seconds(server) - server_start) / wall if server else float("nan")
        cli.request("stop", timeout=60)
    finally:
        for player in players:
            os.killpg(player.pid, signal.SIGKILL)
            player.wait()
        cli.kill()
    return share, client, server_share


def load(arguments):
    return subprocess.run(["pactl", "load-module"] + arguments, check=True, capture_output=True, text=True).stdout.strip()


def main():
    build = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
    os.environ["VOPRA_CLI"] = os.path.join(build, "Sources", "VopraAudioCLI", "VopraAudioCLI")
    idle = {}
    module = suspend = None
    try:
        # An idle sink's stream: the third sink absent, then there and idle; on a server that never suspends
        # a sink, then on one that suspends an idle sink after a second.
        for state in ("awake", "suspended"):
            if state == "suspended":
                suspend = load(["module-suspend-on-idle", "timeout=1"])
            idle[state, "absent"] = session_share(seconds, ["speakers"])
            module = load(["module-null-sink", "sink_name=speakers3", "rate=48000"])
            idle[state, "idle"] = session_share(seconds, ["speakers"])
            if state == "awake":
                subprocess.run(["pactl", "unload-module", module], check=False)
                module = None
        subprocess.run(["pactl", "unload-module", suspend], check=False)
        suspend = None
        runs = [session_share(seconds, sinks) for sinks in (["speakers"], ["speakers", "speakers2"],
                                                                ["speakers", "speakers2", "speakers3"])]
    finally:
        for loaded in (module, suspend):
            if loaded:
                subprocess.run(["pactl", "unload-module", loaded], check=False)
    shares = [share for share, _, _ in runs]
    clients = [client for _, client, _ in runs]
    print("session CPU with speech on 1 / 2 / 3 sinks: %.2f%% / %.2f%% / %.2f%% of one core"
          % tuple(100 * s for s in shares))
    print("a second sink adds %.2f%%, a third %.2f%%" % (100 * (shares[1] - shares[0]), 100 * (shares[2] - shares[1])))
    print("sound-server client thread with speech on 1 / 2 / 3 sinks: %.2f%% / %.2f%% / %.2f%%"
          % tuple(100 * c for c in clients))
    print("sound server with speech on 1 / 2 / 3 sinks: %.2f%% / %.2f%% / %.2f%%" % tuple(100 * r[2] for r in runs))
    for state in ("awake", "suspended"):
        absent, there = idle[state, "absent"], idle[state, "idle"]
        print("an idle sink's stream (%s), session / sound server: %+.2f%% / %+.2f%% (%.2f%% / %.2f%% without the sink, "
              "%.2f%% / %.2f%% with it)" % (state, 100 * (there[0] - absent[0]), 100 * (there[2] - absent[2]),
                                            100 * absent[0], 100 * absent[2], 100 * there[0], 100 * there[2]))


if __name__ == "__main__":
    main()

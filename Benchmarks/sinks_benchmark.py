"""What more playing sinks cost a session: VopraAudioCLI runs a default session (both sources at 16 kHz, AEC +
AGC + VAD, two recordings) three times, with speech playing throughout on one, two and three sinks; every
sink that plays gets a monitor stream mixed into the system track. Prints the program's CPU as a share of
one core for each; asserts nothing.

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
        start = cpu_seconds(pid)
        threads = thread_cpu(pid).get("vopra-pulse", 0.0)
        began = time.monotonic()
        while time.monotonic() - began < seconds:
            cli.drain(1.0)
            cli.messages.clear()
        wall = time.monotonic() - began
        share = (cpu_seconds(pid) - start) / wall
        client = (thread_cpu(pid).get("vopra-pulse", 0.0) - threads) / wall
        cli.request("stop", timeout=60)
    finally:
        for player in players:
            os.killpg(player.pid, signal.SIGKILL)
            player.wait()
        cli.kill()
    return share, client


def main():
    build = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
    os.environ["VOPRA_CLI"] = os.path.join(build, "Sources", "VopraAudioCLI", "VopraAudioCLI")
    module = subprocess.run(["pactl", "load-module", "module-null-sink", "sink_name=speakers3", "rate=48000"],
                            check=True, capture_output=True, text=True).stdout.strip()
    try:
        runs = [session_share(seconds, sinks) for sinks in (["speakers"], ["speakers", "speakers2"],
                                                                ["speakers", "speakers2", "speakers3"])]
    finally:
        subprocess.run(["pactl", "unload-module", module], check=False)
    shares = [share for share, _ in runs]
    clients = [client for _, client in runs]
    print("session CPU with speech on 1 / 2 / 3 sinks: %.2f%% / %.2f%% / %.2f%% of one core"
          % tuple(100 * s for s in shares))
    print("a second sink adds %.2f%%, a third %.2f%%" % (100 * (shares[1] - shares[0]), 100 * (shares[2] - shares[1])))
    print("sound-server client thread with speech on 1 / 2 / 3 sinks: %.2f%% / %.2f%% / %.2f%%"
          % tuple(100 * c for c in clients))


if __name__ == "__main__":
    main()

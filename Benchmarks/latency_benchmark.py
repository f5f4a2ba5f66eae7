"""Capture-to-event latency: clicks (2 ms at full scale after silence) are played into the virtual microphone
while VopraAudioCLI runs a default session, and each click's "audio" event is timed on arrival.

When was the click played? Two clocks, both read with time.monotonic() in this process:
- written: the moment the chunk holding the click was written to a pacat that plays a steady stream into
  the micfeed sink with 10 ms latency, paced in real time. Its sound reaches the server later by pacat's
  buffer and whatever backlog formed in the pipe, which varies from run to run (4 ms to 170 ms seen), so
  this figure is printed but not trusted.
- seen: the moment a reference recorder (parecord, 5 ms latency, on the same virtual microphone the program
  records) handed over the chunk holding the click. That is when the server had it at the source, plus the
  reference's own fragment and pipe (0-6 ms), so the figure from it slightly understates the program's part.
Event arrival is when this process read the line, within a millisecond of the write. Nothing is subtracted.

Usage (scripts/benchmarks.sh builds and starts a private sound server):
    latency_benchmark.py <build dir> [clicks] [session config as JSON, e.g. '{"enableAEC": false}']
Prints figures; asserts nothing.
"""

import json
import os
import queue
import random
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Tests", "EndToEnd"))
from harness import CLI  # noqa: E402

RATE = 48000
CHUNK = RATE // 100  # 10 ms, stereo 16-bit frames
SILENCE = b"\0" * (CHUNK * 4)
CLICK_FRAMES = RATE * 2 // 1000


def click_chunk():
    frame = (32000).to_bytes(2, "little", signed=True) * 2
    return frame * CLICK_FRAMES + b"\0" * ((CHUNK - CLICK_FRAMES) * 4)


class TimedCLI(CLI):
    """Keeps each stdout line with the time it was read."""

    def __init__(self, *args, **kwargs):
        self.timed = queue.Queue()
        super().__init__(*args, **kwargs)

    def _pump(self):
        for raw in self.proc.stdout:
            self.timed.put((time.monotonic(), raw))
            self.lines.put(raw)
        self.lines.put(None)


def reference_recorder(seen):
    """Appends to `seen` the time of each chunk from the virtual microphone that holds a click."""
    recorder = subprocess.Popen(["parecord", "--raw", "--device=virtual_mic", "--format=s16le", "--rate=16000",
                                 "--channels=1", "--latency-msec=5"], stdout=subprocess.PIPE)

    def read():
        loud = False
        while True:
            data = recorder.stdout.read1(4096)
            if not data:
                return
            now = time.monotonic()
            peak = max(abs(int.from_bytes(data[i:i + 2], "little", signed=True)) for i in range(0, len(data) - 1, 2))
            if peak > 8000 and not loud:
                seen.append(now)
            loud = peak > 8000

    threading.Thread(target=read, daemon=True).start()
    return recorder


def measure(build, clicks, config):
    """Plays `clicks` clicks during a session with `config`; returns the times they were written, the times
    the reference recorder saw them, and every microphone "audio" event as (arrival time, data)."""
    os.environ["VOPRA_CLI"] = os.path.join(build, "Sources", "VopraAudioCLI", "VopraAudioCLI")
    player = subprocess.Popen(["pacat", "--playback", "--raw", "--device=micfeed", "--format=s16le", "--rate=48000",
                               "--channels=2", "--latency-msec=10"], stdin=subprocess.PIPE)
    seen = []
    recorder = reference_recorder(seen)
    cli = TimedCLI(keep_messages=False)
    written = []
    try:
        cli.next_message()
        cli.request("start", timeout=30, config=config)
        rng = random.Random(3)
        next_write = time.monotonic()
        settle_until = next_write + 3.0  # the canceller and gain control start on silence
        next_click = settle_until + rng.uniform(0, 0.02)
        while len(written) < clicks or time.monotonic() < written[-1] + 0.5:
            now = time.monotonic()
            if now < next_write:
                time.sleep(next_write - now)
            if len(written) < clicks and next_write >= next_click:
                written.append(time.monotonic())
                player.stdin.write(click_chunk())
                next_click += 0.5 + rng.uniform(0, 0.02)  # a different place in the 20 ms buffer each time
            else:
                player.stdin.write(SILENCE)
            player.stdin.flush()
            next_write += 0.01
        cli.request("stop", timeout=30)
    finally:
        player.kill()
        recorder.kill()
        player.wait()
        recorder.wait()
        cli.kill()
    events = []
    while not cli.timed.empty():
        arrived, raw = cli.timed.get()
        if b'"type":"audio"' in raw and b'"source":"microphone"' in raw:
            events.append((arrived, json.loads(raw)["payload"]["data"]))
    return written, seen, events


def main():
    build = sys.argv[1]
    clicks = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    config = json.loads(sys.argv[3]) if len(sys.argv) > 3 else {}
    written, seen, events = measure(build, clicks, config)
    loud = [(arrived, data) for arrived, data in events if data["peak"] > 0.25]
    # One event per click: the first loud one after each write.
    from_write, from_seen, to_stamp = [], [], []
    for index, start in enumerate(written):
        end = written[index + 1] if index + 1 < len(written) else start + 0.5
        event = next(((t, data) for t, data in loud if start <= t < end), None)
        reference = next((t for t in seen if start <= t < end), None)
        if event is None:
            continue
        from_write.append(1000 * (event[0] - start))
        if reference is not None:
            from_seen.append(1000 * (event[0] - reference))
            # The event's timestamp is the CLOCK_MONOTONIC time its capture fragment was read, the clock
            # time.monotonic() reads: what lies before it is delay in the samples, what lies after is handling.
            to_stamp.append(1000 * (event[1]["timestamp"] - reference))
    handling = [1000 * (arrived - data["timestamp"]) for arrived, data in events]
    print("clicks: %d played, %d found in events, %d seen by the reference recorder" % (
        len(written), len(from_write), len(from_seen)))
    for name, values in (("written to pacat -> event", from_write), ("seen by reference -> event", from_seen),
                         ("seen by reference -> capture time of its buffer", to_stamp),
                         ("capture time of any buffer -> event", handling)):
        if values:
            print("latency %s: median %.1f ms, max %.1f ms, min %.1f ms" % (
                name, statistics.median(values), max(values), min(values)))


if __name__ == "__main__":
    main()

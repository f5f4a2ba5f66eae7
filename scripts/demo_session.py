"""A short recording session with VopraAudioCLI, driven the way the desktop host drives it, then a report:
events per kind, voice activity, levels per source, the two recordings, and a picture of the session's
timeline next to the recordings."""

import collections
import json
import math
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "Tests", "EndToEnd"))
from audio import play, probe, speech_file  # noqa: E402
from harness import CLI  # noqa: E402

NEAR = "Hello everyone. Thanks for joining the weekly planning meeting. Let us start with the budget."
FAR = "Sounds good. I have the numbers from last quarter ready to share."
SOURCES = (("microphone", "mic", "tab:blue"), ("systemAudio", "sys", "tab:orange"))


class TimedCLI(CLI):
    """The harness's CLI, noting when each message arrived (by its id), for the timeline."""

    MESSAGE_ID = re.compile(rb'^\{"id":"([^"]*)"')

    def __init__(self):
        self.arrivals = {}
        super().__init__()

    def _pump(self):
        for raw in self.proc.stdout:
            found = self.MESSAGE_ID.match(raw)
            if found:
                self.arrivals[found.group(1).decode()] = time.monotonic()
            self.lines.put(raw)
        self.lines.put(None)


def show(direction, message):
    text = json.dumps(message, separators=(",", ":"))
    print("%s %s" % (direction, text if len(text) < 160 else text[:157] + "..."))


def decibels(value):
    return 20.0 * math.log10(max(value, 1e-4))


def draw_timeline(path, cli, t0, marks, played, recordings):
    """A PNG of the session: both sources' levels per buffer, the voice-activity results, and the span
    each recording covers; times are when the host read the lines, in seconds since "start" was sent."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    def when(message):
        return cli.arrivals.get(message["id"], t0) - t0

    figure, axes = plt.subplots(4, 1, sharex=True, figsize=(11, 7.5),
                                gridspec_kw={"height_ratios": [3, 3, 2, 1.6]})
    audio = cli.events("audio")
    for axis, (source, key, colour) in zip(axes[:2], SOURCES):
        events = [e for e in audio if e["payload"]["data"]["source"] == source]
        times = [when(e) for e in events]
        axis.plot(times, [decibels(e["payload"]["data"]["peak"]) for e in events], color=colour, alpha=0.35,
                  linewidth=0.8, label="peak")
        axis.plot(times, [decibels(e["payload"]["data"]["rms"]) for e in events], color=colour, linewidth=1.2,
                  label="rms")
        for start, end, text in played.get(source, []):
            axis.axvspan(start, end, color="0.9", zorder=0)
            axis.text(start + 0.05, -5, text, fontsize=8, va="top", color="0.35")
        axis.set_ylim(-80, 0)
        axis.set_ylabel("%s\nlevel (dBFS)" % source)
        axis.legend(loc="lower right", fontsize=8)

    vad = cli.events("vad")
    vad_axis = axes[2]
    times = [when(e) for e in vad]
    vad_axis.step(times, [e["payload"]["data"]["probability"] for e in vad], where="post", color="tab:green",
                  linewidth=1, label="speech probability")
    vad_axis.fill_between(times, 0, [1 if e["payload"]["data"]["isSpeech"] else 0 for e in vad], step="post",
                          color="tab:green", alpha=0.25, label="speech")
    vad_axis.set_ylim(0, 1.05)
    vad_axis.set_ylabel("voice activity\n(both sources)")
    vad_axis.legend(loc="lower right", fontsize=8)

    record_axis = axes[3]
    for row, (source, key, colour) in enumerate(SOURCES):
        if key not in recordings:
            continue
        start, end, duration = recordings[key]
        record_axis.barh(row, end - start, left=start, height=0.5, color=colour, alpha=0.7)
        record_axis.text(start + 0.05, row, "%s: %.2f s in the file" % (key, duration), va="center", fontsize=8)
    record_axis.set_yticks([0, 1], ["mic", "sys"])
    record_axis.set_ylim(-0.6, 1.6)
    record_axis.set_ylabel("recordings")
    record_axis.set_xlabel('seconds since "start" was sent (when the host read each line)')

    for axis in axes:
        for at, text in marks:
            axis.axvline(at, color="0.3", linestyle="--", linewidth=0.8)
        axis.grid(axis="x", alpha=0.3)
    for at, text in marks:
        axes[0].text(at, 1.02, text, transform=axes[0].get_xaxis_transform(), fontsize=8, ha="center")
    figure.suptitle("VopraAudioCLI session timeline", y=0.995)
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)


def main(seconds=8.0):
    private = os.environ.get("VOPRA_DEMO_PRIVATE_SERVER") == "1"
    cli = TimedCLI()
    players = []
    played = {}
    try:
        show("<-", cli.next_message())
        for command in ("ping", "listDevices", "checkPermissions"):
            show("->", {"id": command, "command": command})
            show("<-", cli.request(command, id=command, timeout=30))

        show("->", {"id": "start", "command": "start"})
        t0 = time.monotonic()
        show("<-", cli.request("start", id="start", timeout=30))
        started = cli.arrivals.get("start", t0) - t0
        if private:
            # The virtual microphone hears one speaker; the virtual speakers play the other side.
            for text, sink, source in ((NEAR, "micfeed", "microphone"), (FAR, "speakers", "systemAudio")):
                path = speech_file(text)
                at = time.monotonic() - t0
                players.append(play(path, sink))
                played[source] = [(at, at + probe(path)["duration"], "speech played into " + sink)]
                time.sleep(0.5)
        else:
            print("   (speak into your microphone and play something; recording for %.0f s)" % seconds)
        cli.drain(t0 + started + seconds - time.monotonic())

        show("->", {"id": "stop", "command": "stop"})
        stopping = time.monotonic() - t0
        stop = cli.reply(cli.send("stop", id="stop"), timeout=60)
        show("<-", stop)
        cli.drain(0.5)
        cli.close_input()
        status = cli.wait(timeout=30)
    finally:
        for player in players:
            player.kill()
            player.wait()
        cli.kill()

    kinds = collections.Counter(e["payload"]["type"] for e in cli.events())
    print("\nEvents: " + ", ".join("%s %d" % kv for kv in sorted(kinds.items())))
    vad = [e["payload"]["data"] for e in cli.events("vad")]
    if vad:
        print("Voice activity: %d of %d results are speech (%.0f%%)"
              % (sum(v["isSpeech"] for v in vad), len(vad), 100.0 * sum(v["isSpeech"] for v in vad) / len(vad)))
    spans = {}
    for source, key, _ in SOURCES:
        levels = [e["payload"]["data"] for e in cli.events("level") if e["payload"]["data"]["source"] == source]
        audio = [e for e in cli.events("audio") if e["payload"]["data"]["source"] == source]
        if audio:
            first, last = audio[0], audio[-1]
            # A buffer's audio ends when its event is sent: the first one began a buffer's length earlier.
            begin = cli.arrivals[first["id"]] - t0 - first["payload"]["data"]["sampleCount"] / 16000.0
            spans[key] = (begin, cli.arrivals[last["id"]] - t0)
        if levels:
            print("%-11s %5d buffers, %.1f s of audio, first audio %.2f s after the start request, rms %.4f..%.4f, "
                  "peak up to %.3f"
                  % (source, len(audio), sum(a["payload"]["data"]["sampleCount"] for a in audio) / 16000.0,
                     spans.get(key, (0,))[0], min(l["rms"] for l in levels), max(l["rms"] for l in levels),
                     max(l["peak"] for l in levels)))
    errors = [e["payload"]["data"]["message"] for e in cli.events("error")]
    for message in errors:
        print("error event: " + message)
    urls = stop["payload"].get("outputURLs", {})
    print("\nRecordings (%.0f s from the start reply to the stop request; each file holds the audio from the first"
          " buffer its source delivered):" % (stopping - started))
    recordings = {}
    for key, path in sorted(urls.items()):
        info = probe(path)
        print("  %s: %s\n       %s, %d Hz, %d channel, %.2f s" % (key, path, info["codec"], info["rate"],
                                                                 info["channels"], info["duration"]))
        if key in spans:
            recordings[key] = spans[key] + (info["duration"],)
    if not urls:
        print("  none")
    else:
        folder = os.path.dirname(next(iter(urls.values())))
        name = os.path.basename(next(iter(urls.values()))).rsplit("-", 1)[0] + "-timeline.png"
        picture = os.path.join(folder, name)
        draw_timeline(picture, cli, t0, [(started, "start reply"), (stopping, "stop sent")], played, recordings)
        print("\nTimeline (levels, voice activity, recordings): %s" % picture)
    print("\nVopraAudioCLI exited with status %d." % status)
    return 0 if status == 0 and urls else 1


if __name__ == "__main__":
    sys.exit(main())

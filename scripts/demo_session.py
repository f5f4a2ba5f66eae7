"""A short recording session with VopraAudioCLI, driven the way the desktop host drives it, then a report:
events per kind, voice activity, levels per source, and the two recordings."""

import collections
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "Tests", "EndToEnd"))
from audio import play, probe, speech_file  # noqa: E402
from harness import CLI  # noqa: E402

NEAR = "Hello everyone. Thanks for joining the weekly planning meeting. Let us start with the budget."
FAR = "Sounds good. I have the numbers from last quarter ready to share."


def show(direction, message):
    text = json.dumps(message, separators=(",", ":"))
    print("%s %s" % (direction, text if len(text) < 160 else text[:157] + "..."))


def main(seconds=8.0):
    private = os.environ.get("VOPRA_DEMO_PRIVATE_SERVER") == "1"
    cli = CLI()
    players = []
    try:
        show("<-", cli.next_message())
        for command in ("ping", "listDevices", "checkPermissions", "start"):
            show("->", {"id": command, "command": command})
            show("<-", cli.request(command, id=command, timeout=30))

        if private:
            # The virtual microphone hears one speaker; the virtual speakers play the other side.
            players.append(play(speech_file(NEAR), "micfeed"))
            time.sleep(0.5)
            players.append(play(speech_file(FAR), "speakers"))
        else:
            print("   (speak into your microphone and play something; recording for %.0f s)" % seconds)
        cli.drain(seconds)

        show("->", {"id": "stop", "command": "stop"})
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
    for source in ("microphone", "systemAudio"):
        levels = [e["payload"]["data"] for e in cli.events("level") if e["payload"]["data"]["source"] == source]
        audio = [e["payload"]["data"] for e in cli.events("audio") if e["payload"]["data"]["source"] == source]
        if levels:
            print("%-11s %5d buffers, %.1f s of audio, rms %.4f..%.4f, peak up to %.3f"
                  % (source, len(audio), sum(a["sampleCount"] for a in audio) / 16000.0,
                     min(l["rms"] for l in levels), max(l["rms"] for l in levels), max(l["peak"] for l in levels)))
    errors = [e["payload"]["data"]["message"] for e in cli.events("error")]
    for message in errors:
        print("error event: " + message)
    urls = stop["payload"].get("outputURLs", {})
    print("\nRecordings:")
    for key, path in sorted(urls.items()):
        info = probe(path)
        print("  %s: %s\n       %s, %d Hz, %d channel, %.2f s" % (key, path, info["codec"], info["rate"],
                                                                 info["channels"], info["duration"]))
    if not urls:
        print("  none")
    print("\nVopraAudioCLI exited with status %d." % status)
    return 0 if status == 0 and urls else 1


if __name__ == "__main__":
    sys.exit(main())

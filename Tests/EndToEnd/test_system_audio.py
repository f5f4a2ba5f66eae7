"""System audio through the binary: whatever plays on any sink is in the system track, once, and the echo
canceller's reference; the microphone's feed is not."""

import os
import shutil
import subprocess
import tempfile
import unittest

import numpy

from audio import best_alignment, decode, pcm16, play, speech_file
from harness import wait_until
from session_case import SessionCase

MIC_TEXT = "Good morning everyone, this is the weekly planning meeting."
FAR_TEXT = "Thanks, I can hear you well, let us look at the numbers."
HEADSET_TEXT = "Sorry, I was on mute, can everyone hear me on my headset now?"


def tone_file(folder, hz, seconds=2):
    path = os.path.join(folder, "tone%d.wav" % hz)
    if not os.path.exists(path):
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", path, "synth", str(seconds), "sine", str(hz), "vol", "0.4"],
                       check=True)
    return path


def tone_amplitude(samples, rate, hz):
    """The amplitude of the `hz` component over the loudest second of `samples`."""
    samples = numpy.asarray(samples, dtype=float)
    window = int(rate)
    best = 0.0
    phase = numpy.exp(-2j * numpy.pi * hz * numpy.arange(window) / rate)
    for start in range(0, max(len(samples) - window, 0) + 1, window // 4):
        part = samples[start:start + window]
        if len(part) == window:
            best = max(best, 2 * abs(numpy.dot(part, phase)) / window)
    return best


def recorders_of(source):
    """The record streams on `source`, by the server's lists."""
    def listed(kind):
        out = subprocess.run(["pactl", "list", "short", kind], capture_output=True, text=True).stdout
        return [line.split("\t") for line in out.splitlines() if line.strip()]
    index = next((fields[0] for fields in listed("sources") if len(fields) > 1 and fields[1] == source), None)
    return sum(1 for fields in listed("source-outputs") if len(fields) > 1 and fields[1] == index)


class SystemAudioCase(SessionCase):
    def setUp(self):
        super().setUp()
        self.folder = tempfile.mkdtemp(prefix="vopra-tones-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def system_events(self, cli):
        return [e["payload"]["data"] for e in cli.events("audio") if e["payload"]["data"]["source"] == "systemAudio"]

    def system_samples(self, cli, since):
        events = self.system_events(cli)[since:]
        return numpy.concatenate([pcm16(e["data"]) for e in events]) if events else numpy.zeros(0)

    def load_sink(self, name):
        module = subprocess.run(["pactl", "load-module", "module-null-sink", "sink_name=" + name, "rate=48000"],
                                check=True, capture_output=True, text=True).stdout.strip()
        self.addCleanup(subprocess.run, ["pactl", "unload-module", module], capture_output=True)
        self.assertTrue(wait_until(lambda: name in subprocess.run(["pactl", "list", "short", "sinks"],
                                                                  capture_output=True, text=True).stdout))
        return module


class EverySinkTests(SystemAudioCase):
    def test_every_sink_that_plays_is_in_the_system_track_and_recording(self):
        # An idle null sink sleeps through its whole latency before it notices a new reader (the test server's
        # clock player on this sink can be moved off it by earlier suites' default-sink changes): a silent
        # player keeps it ticking, as a sound card's clock does.
        self.players.append(subprocess.Popen(["pacat", "--playback", "--raw", "--latency-msec=20", "--device=speakers2",
                                              "/dev/zero"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        cli = self.cli()
        self.assertEqual(cli.request("start")["payload"], {"success": True})
        cli.drain(1.5)

        def during(action):
            mark = len(self.system_events(cli))
            action()
            cli.drain(0.3)
            return self.system_samples(cli, mark)

        # Not the microphone's own feed: that is the microphone.
        feed = during(lambda: play(speech_file(MIC_TEXT), "micfeed").wait())
        self.assertLess(float(numpy.max(numpy.abs(feed))), 1e-3)

        headset = during(lambda: play(speech_file(HEADSET_TEXT), "speakers2").wait())
        self.assertGreater(float(numpy.sqrt(numpy.mean(headset ** 2))), 0.02)

        def both_at_once():
            players = [play(tone_file(self.folder, 440), "speakers"), play(tone_file(self.folder, 1000), "speakers2")]
            for player in players:
                player.wait()
        both = during(both_at_once)
        for hz in (440, 1000):
            with self.subTest(tone=hz):
                self.assertGreater(tone_amplitude(both, 16000, hz), 0.3)
                self.assertLess(tone_amplitude(both, 16000, hz), 0.65)  # heard once

        # A sink that appears mid-session is heard; removed while it plays, the capture runs on. Its monitor is
        # read from when it appears (on PipeWire, once a player is there: the silent one). A new null sink
        # renders its first 2 s at once and ticks in small pieces only after that (a sound card runs on its
        # clock); the tone plays once it ticks and the binary reads it.
        module = self.load_sink("speakers3")
        self.players.append(subprocess.Popen(["pacat", "--playback", "--raw", "--latency-msec=20", "--device=speakers3",
                                              "/dev/zero"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        self.assertTrue(wait_until(lambda: recorders_of("speakers3.monitor") > 0), "the new sink is read")
        cli.drain(2.5)
        added = during(lambda: subprocess.run(["paplay", "--latency-msec=20", "--device=speakers3",
                                               tone_file(self.folder, 440)], check=True))
        self.assertGreater(tone_amplitude(added, 16000, 440), 0.3)
        player = subprocess.Popen(["paplay", "--latency-msec=20", "--device=speakers3", tone_file(self.folder, 1000)])
        self.players.append(player)
        cli.drain(0.5)
        subprocess.run(["pactl", "unload-module", module], check=True)
        mark = len(self.system_events(cli))
        cli.drain(1.0)
        player.wait()
        after = self.system_events(cli)[mark:]
        self.assertAlmostEqual(sum(e["sampleCount"] for e in after) / 16000.0, 1.0, delta=0.3)

        urls = cli.request("stop", timeout=30)["payload"]["outputURLs"]
        cli.drain(0.3)
        events = self.system_events(cli)
        # One cycle after the other on the capture's sample clock, with no gap, through all of it.
        steps = numpy.diff([e["timestamp"] for e in events])
        self.assertAlmostEqual(float(numpy.min(steps)), 0.02, delta=1e-6)
        self.assertAlmostEqual(float(numpy.max(steps)), 0.02, delta=1e-6)
        # The recording holds what the events carried, the second sink's speech with it.
        sent = numpy.concatenate([pcm16(e["data"]) for e in events])
        written = numpy.asarray(decode(urls["sys"], 16000))
        lag, correlation = best_alignment(written, sent)
        self.assertGreater(correlation, 0.9, "lag %d" % lag)


class EchoOnASecondSinkTests(SystemAudioCase):
    """The second sink is looped into the virtual microphone: what plays there is an echo the canceller
    must remove, which it can only with that sink in its reference."""

    def setUp(self):
        super().setUp()
        self.loop_into_microphone("speakers2")

    @unittest.skipIf(os.environ.get("VOPRA_SANITIZER"), "echo reduction is measured in the plain build")
    def test_echo_from_the_second_sink_is_removed(self):
        reduction, by_piece = self.echo_reduction(FAR_TEXT, "speakers2")
        print("echo reduction on the second sink: %.1f dB (%s)" % (reduction, by_piece))
        # Without this sink in the reference the canceller removes nothing (0.3 dB); with it, 4-80 dB over our
        # runs, most often 15-25: its audio reaches the reference up to a block later than the default
        # sink's, close to this 20 ms loopback's echo.
        self.assertGreater(reduction, 3.0, by_piece)


if __name__ == "__main__":
    unittest.main()

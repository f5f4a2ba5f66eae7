"""What the session suites share: a caches folder of the test's own, players stopped at its end, the program
started for it, and the echo measurement over a sink looped into the virtual microphone."""

import os
import shutil
import subprocess
import tempfile
import unittest

import numpy

from audio import pcm16, play, speech_file
from harness import CLI, require_sound_server, wait_until


class SessionCase(unittest.TestCase):
    def setUp(self):
        require_sound_server()
        self.caches = tempfile.mkdtemp(prefix="vopra-caches-")
        self.addCleanup(shutil.rmtree, self.caches, True)
        self.players = []
        self.addCleanup(self.stop_players)

    def stop_players(self):
        for player in self.players:
            player.kill()
            player.wait()

    def cli(self):
        cli = CLI(env={"XDG_CACHE_HOME": self.caches})
        self.addCleanup(cli.kill)
        cli.next_message()
        return cli

    def play(self, text, device):
        self.players.append(play(speech_file(text), device))

    def audio_events(self, cli, source):
        return [e["payload"]["data"] for e in cli.events("audio") if e["payload"]["data"]["source"] == source]

    def recordings_folder(self):
        return os.path.join(self.caches, "vopra", "audio-recordings")

    def loop_into_microphone(self, sink):
        """What `sink` plays reaches the virtual microphone 20 ms later: an echo, until the test ends."""
        module = subprocess.run(["pactl", "load-module", "module-loopback", "source=%s.monitor" % sink,
                                 "sink=micfeed", "latency_msec=20"], check=True, capture_output=True, text=True)
        index = module.stdout.strip()
        self.addCleanup(subprocess.run, ["pactl", "unload-module", index])

        def running():
            listing = subprocess.run(["pactl", "list", "sink-inputs"], capture_output=True, text=True).stdout
            return any("Owner Module: %s\n" % index in block and "Corked: no" in block for block in listing.split("\n\n"))

        # The loopback's player on micfeed runs once the module has made its streams (on PipeWire after
        # pactl has returned).
        self.assertTrue(wait_until(running, timeout=10.0), "the loopback of %s did not start" % sink)

    def mic_energy_during_far_end(self, aec, text, sink):
        """The microphone track's energy while `text` plays on `sink`, with echo cancellation on or off, over
        the whole stretch and by half second."""
        cli = self.cli()
        cli.request("start", config={"enableAEC": aec, "enableAGC": False, "enableAACRecording": False})
        cli.drain(2.5)  # the canceller converges on silence and the first words
        self.play(text, sink)
        cli.drain(1.0)
        start = len(self.audio_events(cli, "microphone"))
        cli.drain(3.0)
        events = self.audio_events(cli, "microphone")[start:]
        cli.request("stop", timeout=30)
        samples = numpy.concatenate([pcm16(e["data"]) for e in events])
        half_second = 8000
        pieces = [float(numpy.mean(samples[i:i + half_second] ** 2)) + 1e-12
                  for i in range(0, len(samples) - half_second + 1, half_second)]
        return float(numpy.mean(samples ** 2)) + 1e-12, pieces

    def echo_reduction(self, text, sink):
        """How much quieter the microphone track is with echo cancellation than without while `text` plays on
        `sink`, in dB; and the same by half second, which tells one burst (a stream that slipped, a canceller
        converging late) from a canceller that removes little."""
        without, pieces_without = self.mic_energy_during_far_end(False, text, sink)
        with_aec, pieces_with = self.mic_energy_during_far_end(True, text, sink)
        by_piece = " ".join("%.0f" % (10 * numpy.log10(a / b)) for a, b in zip(pieces_without, pieces_with))
        return 10 * numpy.log10(without / with_aec), "by half second: %s dB" % by_piece

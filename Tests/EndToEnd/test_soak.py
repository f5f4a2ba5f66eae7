"""A long session with speech on both sources: memory, threads and descriptors stay flat once it has warmed
up, audio keeps flowing and both recordings hold the whole session.

VOPRA_SOAK_SECONDS sets the length (90 s by default, for CI; growth is measured from 30 s). Ten minutes on
demand, growth measured from the first minute:

    VOPRA_SOAK_SECONDS=600 scripts/test.sh    # or ctest -R EndToEnd.test_soak with the suite's services
"""

import os
import shutil
import tempfile
import time
import unittest

from audio import play, probe, speech_file
from harness import CLI, ProcessCounts, require_sound_server
from test_session import MIC_TEXT, FAR_TEXT

SECONDS = float(os.environ.get("VOPRA_SOAK_SECONDS", "90"))
WARM_UP = min(60.0, SECONDS / 3)
SAMPLE_EVERY = 5.0


class SoakTests(unittest.TestCase):
    def setUp(self):
        require_sound_server()
        self.caches = tempfile.mkdtemp(prefix="vopra-soak-")
        self.addCleanup(shutil.rmtree, self.caches, True)
        self.players = {}
        self.addCleanup(self.stop_players)

    def stop_players(self):
        for player in self.players.values():
            player.kill()
            player.wait()

    def keep_playing(self):
        for text, device in ((MIC_TEXT, "micfeed"), (FAR_TEXT, "speakers")):
            player = self.players.get(device)
            if player is None or player.poll() is not None:
                self.players[device] = play(speech_file(text), device)

    # Its point is memory over time, which a sanitizer's quarantine hides; the plain build runs it.
    @unittest.skipIf(os.environ.get("VOPRA_SANITIZER"), "memory over time is measured in the plain build")
    def test_a_long_session_stays_flat(self):
        # Messages are counted, not kept: ten minutes of them would be the test's own memory problem.
        cli = CLI(env={"XDG_CACHE_HOME": self.caches}, keep_messages=False)
        self.addCleanup(cli.kill)
        cli.next_message()
        cli.send("start")
        started = time.monotonic()
        seconds_sent = {"microphone": 0.0, "systemAudio": 0.0}
        errors = []
        samples = []  # (elapsed, ProcessCounts)
        next_sample = started
        while True:
            now = time.monotonic()
            if now >= next_sample:
                samples.append((now - started, ProcessCounts(cli.proc.pid)))
                self.keep_playing()
                next_sample += SAMPLE_EVERY
            if now - started >= SECONDS:
                break
            message = cli.next_message(timeout=10)
            payload = message.get("payload", {})
            if message.get("type") == "error":
                errors.append(message)
            elif message.get("type") == "event" and payload.get("type") == "audio":
                seconds_sent[payload["data"]["source"]] += payload["data"]["sampleCount"] / 16000.0
            elif message.get("type") == "event" and payload.get("type") == "error":
                errors.append(message)
        wall = time.monotonic() - started
        stop = cli.reply(cli.send("stop"), timeout=60)
        self.stop_players()

        print("\nsoak of %.0f s (growth from %.0f s):" % (SECONDS, WARM_UP))
        print("| elapsed | resident | threads | descriptors |\n|---|---|---|---|")
        rows = samples[::max(1, len(samples) // 12)]
        for elapsed, counts in rows + ([] if rows[-1] is samples[-1] else samples[-1:]):
            print("| %5.0f s | %.1f MiB | %d | %d |" % (elapsed, counts.rss_kib / 1024, counts.threads,
                                                    counts.descriptors))
        warm = next(counts for elapsed, counts in samples if elapsed >= WARM_UP)
        last = samples[-1][1]
        print("growth after warm-up: %+d KiB, %+d threads, %+d descriptors; audio sent %s s in %.1f s" % (
            last.rss_kib - warm.rss_kib, last.threads - warm.threads, last.descriptors - warm.descriptors,
            {k: round(v, 1) for k, v in seconds_sent.items()}, wall))

        self.assertEqual(errors, [])
        self.assertLess(last.rss_kib - warm.rss_kib, 5 * 1024)
        self.assertEqual(last.threads, warm.threads)
        self.assertEqual(last.descriptors, warm.descriptors)
        self.assertEqual(last.children, [])
        for source, sent in seconds_sent.items():
            with self.subTest(source=source):
                self.assertAlmostEqual(sent, wall, delta=0.05 * wall + 1.0)  # no stall along the way
        urls = stop["payload"]["outputURLs"]
        self.assertEqual(set(urls), {"mic", "sys"})
        for key, source in (("mic", "microphone"), ("sys", "systemAudio")):
            with self.subTest(file=key):
                info = probe(urls[key])
                self.assertEqual(info["codec"], "aac")
                self.assertAlmostEqual(info["duration"], seconds_sent[source], delta=0.5)


if __name__ == "__main__":
    unittest.main()

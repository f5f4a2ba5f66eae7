"""Faults around a running program: the sound server dies and comes back, the program is asked to end with
SIGTERM while it records, the meeting monitors are started and stopped again and again."""

import os
import shutil
import signal
import time
import unittest

import numpy

from audio import decode, pcm16, play_over_and_over, probe, speech_file, stop_playing
from harness import CLI, MEMORY_IS_MEASURABLE, ProcessCounts, require_sound_server, wait_until
from sound_server import SoundServer
from test_session import MIC_TEXT, FAR_TEXT, SessionCase

SOURCES = ("microphone", "systemAudio")
SPEECH_RMS = 0.01  # the synthetic speech's 20 ms buffers are far above this, silence far below


class ServerRestartTests(SessionCase):
    def setUp(self):
        super().setUp()
        self.server = SoundServer()
        self.addCleanup(self.server.close)
        self.server.start()

    def play_on_both(self):
        # Over and over: the test times how soon each source is back. One reading started as a new server came
        # up sometimes never reached the microphone, whose audio was back; the speech came with the next one.
        players = [play_over_and_over(speech_file(text), sink, self.server.env)
                   for text, sink in ((MIC_TEXT, "micfeed"), (FAR_TEXT, "speakers"))]
        for player in players:
            self.addCleanup(stop_playing, player)
        return players

    def speech_from_both_since(self, cli, first_event):
        def spoken(source):
            return any(e["payload"]["data"]["source"] == source and e["payload"]["data"]["rms"] > SPEECH_RMS
                       for e in cli.events("audio")[first_event:])

        cli.drain(0.05)
        return all(spoken(source) for source in SOURCES)

    def test_capture_resumes_after_the_server_is_killed_and_started_again(self):
        cli = CLI(env={"XDG_CACHE_HOME": self.caches, "PULSE_SERVER": self.server.address})
        self.addCleanup(cli.kill)
        cli.next_message()
        self.assertEqual(cli.request("start")["payload"], {"success": True})
        players = self.play_on_both()
        self.assertTrue(wait_until(lambda: self.speech_from_both_since(cli, 0), timeout=15))

        for player in players:  # they would retry in a tight loop while the server is away
            stop_playing(player)
        self.server.kill()
        # Away for longer than the microphone's restart attempts take (3.7 s after it notices).
        cli.drain(5.0)
        self.server.start()
        back = time.monotonic()
        first_after = len(cli.events("audio"))
        self.play_on_both()
        if not wait_until(lambda: self.speech_from_both_since(cli, first_after), timeout=20):
            heard = {e["payload"]["data"]["source"] for e in cli.events("audio")[first_after:]
                     if e["payload"]["data"]["rms"] > SPEECH_RMS}
            self.fail("no speech from both sources after the restart, only from %s\n%s" %
                      (sorted(heard), "\n".join(cli.diagnostics[-40:] + cli.stderr_lines[-40:])))
        resumed = time.monotonic() - back
        print("speech from both sources %.2f s after the server was back" % resumed)
        # How soon is measured in the plain build: a sanitizer build runs several times slower, and there the
        # speech came through up to 6.5 s after.
        if not os.environ.get("VOPRA_SANITIZER"):
            self.assertLess(resumed, 5.0)
        cli.drain(1.0)

        stop = cli.request("stop", timeout=30)
        cli.drain(0.3)
        urls = stop["payload"]["outputURLs"]
        self.assertEqual(set(urls), {"mic", "sys"})
        for key, source in (("mic", "microphone"), ("sys", "systemAudio")):
            with self.subTest(file=key):
                self.assertEqual(probe(urls[key])["codec"], "aac")
                # The whole session is in the file, the part after the restart included.
                sent = sum(e["sampleCount"] for e in self.audio_events(cli, source)) / 16000.0
                written = decode(urls[key], 16000)
                self.assertAlmostEqual(len(written) / 16000.0, sent, delta=0.3)
                tail = numpy.asarray(written[-int(16000 * (time.monotonic() - back)):])
                self.assertGreater(float(numpy.max(numpy.abs(tail))), SPEECH_RMS)


class FrozenServerTests(ServerRestartTests):
    """The sound server stops answering (SIGSTOP) for 5 s while a session records: commands are still
    answered in time, and capture comes back by itself once the server runs again."""

    BOUNDS = (("ping", 1.0), ("getStatus", 1.0), ("checkBrowserMeetingTab", 1.0), ("listDevices", 2.5))

    def test_a_frozen_server_delays_no_command_and_capture_comes_back(self):
        cli = CLI(env={"XDG_CACHE_HOME": self.caches, "PULSE_SERVER": self.server.address})
        self.addCleanup(cli.kill)
        cli.next_message()
        self.assertEqual(cli.request("start")["payload"], {"success": True})
        self.play_on_both()
        self.assertTrue(wait_until(lambda: self.speech_from_both_since(cli, 0), timeout=15))

        self.server.pause(signal.SIGSTOP)
        self.addCleanup(lambda: self.server.server and self.server.pause(signal.SIGCONT))
        frozen = time.monotonic()
        took = {command: [] for command, _ in self.BOUNDS}
        while time.monotonic() - frozen < 5.0:
            for command, _ in self.BOUNDS:
                asked = time.monotonic()
                reply = cli.request(command, timeout=10)
                took[command].append(time.monotonic() - asked)
                if command == "listDevices" and reply["type"] == "error":
                    self.assertTrue(reply["payload"]["message"], reply)  # an error says what went wrong
                else:
                    self.assertEqual(reply["type"], "response", reply)
        self.server.pause(signal.SIGCONT)
        thawed = time.monotonic()
        print("replies while frozen (max s): %s" % {c: round(max(t), 3) for c, t in took.items()})
        for command, bound in self.BOUNDS:
            with self.subTest(command=command):
                self.assertLess(max(took[command]), bound)

        first_after = len(cli.events("audio"))
        if not wait_until(lambda: self.speech_from_both_since(cli, first_after), timeout=20):
            self.fail("no speech from both sources after the server ran again\n%s" %
                      "\n".join(cli.diagnostics[-40:] + cli.stderr_lines[-40:]))
        print("speech from both sources %.2f s after the server ran again" % (time.monotonic() - thawed))
        cli.drain(1.0)

        urls = cli.request("stop", timeout=30)["payload"]["outputURLs"]
        self.assertEqual(set(urls), {"mic", "sys"})
        for key in ("mic", "sys"):
            with self.subTest(file=key):
                self.assertEqual(probe(urls[key])["codec"], "aac")
                self.assertGreater(len(decode(urls[key], 16000)), 16000)


class SignalTests(SessionCase):
    def test_sigterm_while_recording_finishes_the_files_and_exits_with_zero(self):
        cli = self.cli()
        cli.request("start")
        self.play(MIC_TEXT, "micfeed")
        self.play(FAR_TEXT, "speakers")
        cli.drain(3.0)
        cli.proc.send_signal(signal.SIGTERM)
        self.assertEqual(cli.wait(timeout=30), 0)
        cli.drain(0.5)
        folder = self.recordings_folder()
        files = sorted(os.listdir(folder))
        self.assertEqual([name[-7:] for name in files], ["mic.m4a", "sys.m4a"])
        for name, source in zip(files, SOURCES):
            with self.subTest(file=name):
                info = probe(os.path.join(folder, name))  # a finished file: ffprobe reads its index
                self.assertEqual((info["codec"], info["rate"], info["channels"]), ("aac", 32000, 1))
                sent = numpy.concatenate([pcm16(e["data"]) for e in self.audio_events(cli, source)])
                # Everything sent before the signal is in the file, and at most the last cycles after it.
                self.assertGreaterEqual(info["duration"], len(sent) / 16000.0 - 0.1)
                self.assertLess(info["duration"], len(sent) / 16000.0 + 0.5)
                self.assertGreater(len(decode(os.path.join(folder, name), 16000)), 0)

    def test_a_signal_while_start_runs_still_finishes_every_recorder_it_made(self):
        # A signal that lands while "start" is under way must not let the shutdown run between its steps:
        # a recorder made after the shutdown would never be finished. Where the signal lands depends on
        # timing, hence several delays; whatever exists afterwards must be a finished file.
        self.play(MIC_TEXT, "micfeed")
        for delay in (0.0, 0.02, 0.05, 0.1, 0.2):
            with self.subTest(delay=delay):
                shutil.rmtree(self.recordings_folder(), ignore_errors=True)
                cli = self.cli()
                cli.send("start", id="s")
                time.sleep(delay)
                cli.proc.send_signal(signal.SIGTERM)
                self.assertEqual(cli.wait(timeout=30), 0)
                cli.drain(0.2)
                replies = [m for m in cli.messages if m.get("id") == "s"]
                self.assertLessEqual(len(replies), 1)
                folder = self.recordings_folder()
                for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
                    with open(os.path.join(folder, name), "rb") as file:
                        content = file.read()
                    # Finishing removes a file that got nothing and rewrites the others as plain files; an
                    # abandoned one stays empty or keeps the fragmented header ("mvex") it was written with.
                    self.assertGreater(len(content), 0, name)
                    self.assertNotIn(b"mvex", content, name)


class MonitorCycleTests(unittest.TestCase):
    COMMANDS = ("startMicMonitor", "stopMicMonitor", "startAudioSessionMonitor", "stopAudioSessionMonitor")

    def cycle(self, cli):
        for command in self.COMMANDS:
            reply = cli.request(command, timeout=30)
            self.assertEqual(reply["type"], "response", reply)

    def test_two_hundred_start_stop_cycles_leave_nothing_behind(self):
        require_sound_server()
        cli = CLI()
        self.addCleanup(cli.kill)
        cli.next_message()
        # The first cycle opens what stays for the life of the process (the sound-server connection). The
        # counts to compare with are taken once what it started has ended: no child left, and the threads
        # and descriptors as they were a moment before.
        self.cycle(cli)
        last = [None]

        def steady():
            now = ProcessCounts(cli.proc.pid)
            held = last[0] is not None and (now.threads, now.descriptors) == (last[0].threads, last[0].descriptors)
            last[0] = now
            return now if held and not now.children else None

        before = wait_until(steady, timeout=10.0, step=0.2)
        self.assertIsNotNone(before, "the counts after the first cycle did not settle: %r" % last[0])
        for _ in range(200):
            self.cycle(cli)

        def settled():
            now = ProcessCounts(cli.proc.pid)
            same = (now.threads, now.descriptors, now.children) == (before.threads, before.descriptors, before.children)
            return now if same else None

        after = wait_until(settled, timeout=10.0, step=0.2) or ProcessCounts(cli.proc.pid)
        print("before: %r; after 200 cycles: %r" % (before, after))
        self.assertEqual(after.children, [])
        self.assertEqual(after.threads, before.threads)
        self.assertEqual(after.descriptors, before.descriptors)
        if MEMORY_IS_MEASURABLE:
            self.assertLess(after.rss_kib - before.rss_kib, 2048)
        # And the monitors still work after all that.
        self.assertEqual(cli.request("startMicMonitor")["payload"], {"success": True, "isInUse": False})
        self.assertEqual(cli.request("getMicStatus")["payload"], {"isMonitoring": True, "isInUse": False})


if __name__ == "__main__":
    unittest.main()

"""What the recordings on disk look like to the user: private to their owner, and a disk that fills up
mid-session leaves files that play and an "error" event per source instead of a silent early end."""

import os
import re
import shutil
import stat
import subprocess
import tempfile
import time
import unittest

from audio import decode, play, probe, speech_file
from harness import wait_until
from session_case import SessionCase

TEXT = "Good morning everyone, this is the weekly planning meeting."
# About twenty seconds of speech: silence encodes to almost nothing and would never fill the disk.
LONG_TEXT = ("Good morning everyone, this is the weekly planning meeting. Let us start with the numbers from "
             "last week, then go through the open items one by one. The first item is the release of the new "
             "version, which slipped by two days because of the late review. The second item is the budget "
             "for the next quarter, and the third is the hiring plan for the support team in the spring.")
SOURCES = {"microphone": "mic", "system audio": "sys"}
FAILURE = re.compile(r"^Recording of the (microphone|system audio) stopped: No space left on device "
                     r"\((/.+\.m4a) keeps the first (\d+\.\d) s\)$")
NOTHING_KEPT = re.compile(r"^Recording of the (microphone|system audio) stopped: No space left on device "
                          r"\(nothing of it was kept in (/.+\.m4a)\)$")


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def boxes(path):
    """The file's size and its top-level boxes (type, size): what a failed probe leaves to go on."""
    found = []
    with open(path, "rb") as f:
        data = f.read()
    at = 0
    while at + 8 <= len(data) and len(found) < 40:
        size = int.from_bytes(data[at:at + 4], "big")
        found.append((data[at + 4:at + 8].decode("latin-1"), size))
        if size < 8:
            break
        at += size
    return "%d bytes: %s" % (len(data), found)


class RecordingCase(SessionCase):
    def setUp(self):
        super().setUp()
        old = os.umask(0o022)  # the common desktop umask, which makes new files readable by all
        self.addCleanup(os.umask, old)


class PrivacyTests(RecordingCase):
    def test_folder_and_files_are_the_owners_alone(self):
        for existing in (None, 0o755):
            with self.subTest(existing=oct(existing) if existing else "none"):
                shutil.rmtree(os.path.join(self.caches, "vopra"), True)
                if existing is not None:
                    os.makedirs(self.recordings_folder())
                    os.chmod(self.recordings_folder(), existing)
                cli = self.cli()
                self.assertEqual(cli.request("start")["payload"], {"success": True})
                self.assertEqual(mode(self.recordings_folder()), 0o700)
                self.players.append(play(speech_file(TEXT), "micfeed"))
                cli.drain(1.5)
                # While they are written, too: a crash leaves these files behind.
                for name in os.listdir(self.recordings_folder()):
                    self.assertEqual(mode(os.path.join(self.recordings_folder(), name)), 0o600, name)
                urls = cli.request("stop", timeout=30)["payload"]["outputURLs"]
                self.assertEqual(set(urls), {"mic", "sys"})
                for path in urls.values():
                    self.assertEqual(mode(path), 0o600, path)
                self.assertEqual(mode(self.recordings_folder()), 0o700)
                cli.close_input()
                self.assertEqual(cli.wait(timeout=30), 0)


class DiskFullTests(RecordingCase):
    def mount_small_disk(self, size):
        mount = tempfile.mkdtemp(prefix="vopra-small-disk-")
        self.addCleanup(os.rmdir, mount)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0700" % size, "tmpfs", mount],
                              capture_output=True, text=True)
        if done.returncode != 0:
            self.skipTest("cannot mount a small tmpfs to fill (needs root and mount rights): " +
                          (done.stderr.strip() or "mount exited %d" % done.returncode))
        # Registered after rmdir, so it runs first; lazy in case a player or the binary still holds it.
        self.addCleanup(subprocess.run, ["umount", "-l", mount], capture_output=True)
        return mount

    def test_a_full_disk_is_told_once_per_source_and_the_files_keep_what_was_written(self):
        self.caches = self.mount_small_disk("120k")
        cli = self.cli()
        started = time.monotonic()
        self.assertEqual(cli.request("start")["payload"], {"success": True})
        self.players.append(play(speech_file(LONG_TEXT), "micfeed"))
        self.players.append(play(speech_file(LONG_TEXT), "speakers"))

        def errors():
            return [e["payload"]["data"]["message"] for e in cli.events("error")]

        # Two files of speech at up to 8 kB/s each fill 120 kB in well under 20 s.
        while len(errors()) < 2 and time.monotonic() - started < 30:
            cli.drain(0.5)
        failed_at = len(cli.messages)
        cli.drain(3.0)  # the session goes on after both recorders stopped
        stop = cli.request("stop", id="halt", timeout=30)
        session_seconds = time.monotonic() - started
        cli.drain(0.5)  # the "recorded" event follows the reply

        self.assertEqual(stop["payload"]["success"], True)
        urls = stop["payload"]["outputURLs"]
        self.assertEqual(set(urls), {"mic", "sys"})
        recorded = cli.events("recorded")
        self.assertEqual(len(recorded), 1)
        self.assertEqual(recorded[0]["payload"]["data"]["outputURLs"], urls)

        messages = errors()
        self.assertEqual(len(messages), 2, "%s\n%s" % (messages, "\n".join(cli.stderr_lines[-20:])))
        kept = {}
        for message in messages:
            match = FAILURE.match(message)
            self.assertIsNotNone(match, message)
            key = SOURCES[match.group(1)]
            self.assertNotIn(key, kept, "a second error for the same source: %s" % messages)
            self.assertEqual(match.group(2), urls[key])
            kept[key] = float(match.group(3))

        later = [m for m in cli.messages[failed_at:] if m.get("type") == "event"
                 and m["payload"]["type"] == "audio"]
        for source in ("microphone", "systemAudio"):
            self.assertTrue(any(m["payload"]["data"]["source"] == source for m in later), source)

        for key, path in urls.items():
            with self.subTest(file=key):
                self.assertTrue(os.path.exists(path))
                self.assertEqual(mode(path), 0o600)
                try:
                    info = probe(path)
                except subprocess.CalledProcessError as failure:
                    self.fail("ffprobe cannot read %s (%s): %s\n%s\n%s" % (
                        key, failure.stderr.strip(), boxes(path), messages, "\n".join(cli.stderr_lines[-20:])))
                self.assertEqual((info["codec"], info["rate"], info["channels"]), ("aac", 32000, 1))
                decoded = len(decode(path, 16000)) / 16000.0
                # What reached the disk: up to the last whole fragment (half a second) before the failure.
                self.assertGreater(kept[key], 1.0)
                self.assertAlmostEqual(decoded, kept[key], delta=1.0)
                self.assertLess(decoded, session_seconds - 2.0)
        self.assertEqual([n for n in os.listdir(os.path.dirname(urls["mic"])) if n.endswith(".faststart.m4a")], [])

        cli.close_input()
        self.assertEqual(cli.wait(timeout=30), 0)
        self.assertEqual(len(errors()), 2)

    def test_a_disk_full_before_the_first_fragment_leaves_no_file_that_does_not_play(self):
        # One page: the first fragment of the first file to flush fills it, the other file gets nothing.
        self.caches = self.mount_small_disk("4k")
        cli = self.cli()
        self.assertEqual(cli.request("start")["payload"], {"success": True})
        self.players.append(play(speech_file(LONG_TEXT), "micfeed"))
        self.players.append(play(speech_file(LONG_TEXT), "speakers"))
        wait_until(lambda: cli.drain(0.2) is not None and len(cli.events("error")) >= 2, timeout=20)
        stop = cli.request("stop", timeout=30)
        cli.drain(0.5)

        messages = [e["payload"]["data"]["message"] for e in cli.events("error")]
        told = {}
        for message in messages:
            match = NOTHING_KEPT.match(message)
            self.assertIsNotNone(match, "%s\n%s" % (message, "\n".join(cli.stderr_lines[-20:])))
            self.assertEqual(os.path.dirname(match.group(2)), self.recordings_folder())
            self.assertTrue(match.group(2).endswith("-%s.m4a" % SOURCES[match.group(1)]), message)
            told[match.group(1)] = match.group(2)
        self.assertEqual(sorted(told), sorted(SOURCES), messages)  # once per source
        self.assertEqual(len(messages), 2, messages)
        self.assertEqual(stop["payload"], {"success": True, "outputURLs": {}})
        self.assertEqual(cli.events("recorded"), [])
        self.assertEqual(os.listdir(self.recordings_folder()), [])


if __name__ == "__main__":
    unittest.main()

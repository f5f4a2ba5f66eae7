"""A browser that stops answering on the accessibility bus while a session records and the host polls for a
meeting: the audio must go on, and each check must still answer within its bound."""

import json
import os
import signal
import statistics
import threading
import time
import unittest

from audio import play_over_and_over, probe, speech_file, stop_playing
from desktop import Desktop, chromium_available
from harness import CLI, wait_until
from session_case import SessionCase
from test_session import FAR_TEXT, MIC_TEXT

POLL_INTERVAL = 0.25  # how often the host asks, as a host polling for a meeting does
FROZEN_SECONDS = 10.0
# A check waits at most about a second on each application that does not answer (here 0.5 to 1.1 s a check with
# the browser stopped). The margin: replies with the browser answering took up to 0.28 s on this machine, whose
# two cores are shared with other work (other suites, other builds).
APPLICATION_LIMIT = 1.0
MARGIN = 0.6
LARGEST_GAP = 0.2
# Times are measured in the plain build: a sanitizer build runs several times slower. It still runs the scene.
TIMES_ARE_MEASURED = not os.environ.get("VOPRA_SANITIZER")


class StampedCLI(CLI):
    """Notes when each line arrived, in the thread that reads the program's output, so the gaps measured are
    the program's and not this test's."""

    def __init__(self, *args, **kwargs):
        self.arrivals = []  # (monotonic time, raw line)
        super().__init__(*args, **kwargs)

    def _check(self, raw):
        self.arrivals.append((time.monotonic(), raw))
        super()._check(raw)

    def arrival_of(self, request_id):
        for at, raw in self.arrivals:
            if raw.startswith(b"{") and b'"id":"%s"' % request_id.encode() in raw:
                message = json.loads(raw)
                if message.get("id") == request_id and message.get("type") in ("response", "error"):
                    return at
        return None

    def microphone_event_times(self):
        times = []
        for at, raw in self.arrivals:
            if b'"audio"' in raw and b'"microphone"' in raw:
                message = json.loads(raw)
                if message.get("type") == "event" and message["payload"]["type"] == "audio" and \
                        message["payload"]["data"]["source"] == "microphone":
                    times.append(at)
        return times


def set_stopped(pids, stopped):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGSTOP if stopped else signal.SIGCONT)
        except OSError:
            pass


@unittest.skipUnless(chromium_available(), "Chromium is not installed (scripts/test.sh installs it)")
class FrozenBrowserTests(SessionCase):
    def setUp(self):
        super().setUp()
        self.desktop = Desktop()
        self.desktop.__enter__()
        self.addCleanup(self.desktop.__exit__, None, None, None)
        self.polls = []  # (phase, command, seconds to the reply, payload)
        self.sequence = 0

    def ask(self, cli, command, phase):
        self.sequence += 1
        request_id = "%s-%d" % (command, self.sequence)
        sent = time.monotonic()
        reply = cli.reply(cli.send(command, id=request_id), timeout=60)
        self.assertEqual(reply["type"], "response", reply)
        self.polls.append((phase, command, cli.arrival_of(request_id) - sent, reply["payload"]))
        return reply["payload"]

    def poll(self, cli, phase, seconds=None, until=None):
        """Asks both questions every POLL_INTERVAL, each once the previous reply is in, for `seconds` or until
        `until(check reply)` holds; returns the last check reply."""
        deadline = time.monotonic() + (seconds if seconds is not None else 30.0)
        found = None
        while time.monotonic() < deadline:
            tick = time.monotonic()
            found = self.ask(cli, "checkBrowserMeetingTab", phase)
            self.ask(cli, "getFrontmostApp", phase)
            if until is not None and until(found):
                break
            cli.drain(max(0.0, tick + POLL_INTERVAL - time.monotonic()))
        return found

    def figures(self, phase, command):
        times = [t for p, c, t, _ in self.polls if p == phase and c == command]
        return "%s %s: %d replies, median %.0f ms, max %.0f ms" % (
            phase, command, len(times), 1000 * statistics.median(times), 1000 * max(times))

    def test_a_stopped_browser_neither_stalls_the_audio_nor_holds_a_check_for_long(self):
        self.desktop.set_accessibility(True)
        self.desktop.add_page("abc-defg-hij", "Design review")
        self.desktop.start_chromium("meet.google.com", "https://meet.google.com/abc-defg-hij/")
        cli = StampedCLI(env=dict(self.desktop.env, XDG_CACHE_HOME=self.caches))
        self.addCleanup(cli.kill)
        cli.next_message()
        # Chromium builds its tree lazily; the scene starts once the meeting shows.
        self.assertTrue(self.poll(cli, "warm-up", until=lambda r: r["found"])["found"],
                        "no meeting before the freeze\n" + "\n".join(cli.stderr_lines[-20:]))

        config = {"enableMicrophone": True, "enableSystemAudio": True, "enableAEC": True, "enableAACRecording": True}
        self.assertEqual(cli.request("start", config=config, timeout=30)["payload"], {"success": True})
        for text, sink in ((MIC_TEXT, "micfeed"), (FAR_TEXT, "speakers")):
            self.addCleanup(stop_playing, play_over_and_over(speech_file(text), sink))
        self.poll(cli, "answering", seconds=5.0)

        browser = self.desktop.browser_processes()
        set_stopped(browser, True)
        frozen_at = time.monotonic()
        thaw = threading.Timer(FROZEN_SECONDS, set_stopped, (browser, False))
        thaw.start()
        self.addCleanup(set_stopped, browser, False)
        self.addCleanup(thaw.cancel)
        self.poll(cli, "frozen", seconds=FROZEN_SECONDS)
        thaw.join()
        thawed_at = time.monotonic()
        found = self.poll(cli, "thawed", seconds=30.0, until=lambda r: r["found"])
        found_again = time.monotonic() - thawed_at
        self.poll(cli, "after", seconds=2.0)

        stop = cli.request("stop", timeout=30)
        cli.drain(0.5)

        for phase in ("answering", "frozen", "thawed"):
            for command in ("checkBrowserMeetingTab", "getFrontmostApp"):
                print(self.figures(phase, command))
        print("found again %.1f s after the browser went on" % found_again)
        mic_times = cli.microphone_event_times()
        gaps = [b - a for a, b in zip(mic_times, mic_times[1:])]
        largest = max(gaps)
        print("largest gap between microphone events: %.0f ms (at %.1f s after the freeze)" % (
            1000 * largest, mic_times[gaps.index(largest)] - frozen_at))

        # Each check answers within its bound: one application on the bus (the browser) that may not answer.
        applications = 1
        bound = APPLICATION_LIMIT * applications + MARGIN
        slow = [(p, c, round(t, 2)) for p, c, t, _ in self.polls if p != "warm-up" and t > bound]
        if TIMES_ARE_MEASURED:
            self.assertEqual(slow, [], "replies over %.1f s" % bound)
        # While stopped the browser is named once a check, and the check answers with what the rest shows.
        pid = self.desktop.chromium.pid
        skipped = [line for line in cli.stderr_lines if "PID %d" % pid in line and "did not answer" in line]
        self.assertGreater(len(skipped), 0, "\n".join(cli.stderr_lines[-30:]))
        frozen_checks = [r for p, c, _, r in self.polls if p == "frozen" and c == "checkBrowserMeetingTab"]
        self.assertIn({"found": False, "permissionGranted": True}, frozen_checks)
        self.assertTrue(found["found"], "the meeting did not show again once the browser ran")
        self.assertEqual(found["url"], "https://meet.google.com/abc-defg-hij/")

        # The audio went on throughout, and the files hold what the host received.
        if TIMES_ARE_MEASURED:
            self.assertLess(largest, LARGEST_GAP)
        urls = stop["payload"]["outputURLs"]
        self.assertEqual(set(urls), {"mic", "sys"})
        for key, source in (("mic", "microphone"), ("sys", "systemAudio")):
            with self.subTest(file=key):
                received = sum(e["sampleCount"] for e in self.audio_events(cli, source)) / 16000.0
                self.assertAlmostEqual(probe(urls[key])["duration"], received, delta=0.1)


if __name__ == "__main__":
    unittest.main()

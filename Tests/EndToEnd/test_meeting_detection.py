import os
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import CLI, parent_pids, require_sound_server, wait_until
from sound_server import SoundServer


class MicrophoneMonitorTests(unittest.TestCase):
    def setUp(self):
        require_sound_server()
        self.cli = CLI()
        self.addCleanup(self.cli.kill)
        self.cli.next_message()  # ready

    def mic_states(self):
        return [e["payload"]["data"]["isInUse"] for e in self.cli.events("micState")]

    def test_a_recorder_on_the_default_microphone_flips_the_state(self):
        self.assertEqual(self.cli.request("getMicStatus")["payload"], {"isMonitoring": False, "isInUse": False})
        self.assertEqual(self.cli.request("startMicMonitor")["payload"], {"success": True, "isInUse": False})
        self.assertEqual(self.cli.request("startMicMonitor")["payload"], {"success": True, "isInUse": False})

        recorder = subprocess.Popen(["parecord", "--device=virtual_mic", "--raw", "/dev/null"])
        self.addCleanup(lambda: (recorder.kill(), recorder.wait()))
        for _ in range(100):
            if self.mic_states():
                break
            self.cli.drain(0.1)
        self.assertEqual(self.mic_states(), [True])
        self.assertEqual(self.cli.request("getMicStatus")["payload"], {"isMonitoring": True, "isInUse": True})

        recorder.terminate()
        recorder.wait()
        for _ in range(100):
            if len(self.mic_states()) == 2:
                break
            self.cli.drain(0.1)
        self.cli.drain(0.3)
        self.assertEqual(self.mic_states(), [True, False])  # one watch: each change reported once
        # The diagnostics share stdout with the messages without breaking a line.
        self.assertIn("[MicrophoneMonitor] State changed: in use", self.cli.diagnostics)

        self.assertEqual(self.cli.request("stopMicMonitor")["payload"], {"success": True})
        self.assertEqual(self.cli.request("stopMicMonitor")["payload"], {"success": True})
        self.assertEqual(self.cli.request("getMicStatus")["payload"], {"isMonitoring": False, "isInUse": False})


class AudioSessionMonitorTests(unittest.TestCase):
    def setUp(self):
        require_sound_server()
        self.cli = CLI()
        self.addCleanup(self.cli.kill)
        self.cli.next_message()  # ready

    def start_recorder(self):
        recorder = subprocess.Popen(["parecord", "--device=virtual_mic", "--raw", "/dev/null"])
        self.addCleanup(lambda: (recorder.kill(), recorder.wait()))
        return recorder

    def session_events(self, pid):
        return [e["payload"]["data"] for e in self.cli.events("audioSession") if e["payload"]["data"]["pid"] == pid]

    def test_a_recording_process_is_reported_listed_and_its_end_reported(self):
        self.assertEqual(self.cli.request("getActiveRecordings")["payload"], {"success": True, "recordings": []})
        self.assertEqual(self.cli.request("startAudioSessionMonitor")["payload"], {"success": True})

        recorder = self.start_recorder()
        self.cli.drain(0.1)
        for _ in range(100):
            if self.session_events(recorder.pid):
                break
            self.cli.drain(0.1)
        started = self.session_events(recorder.pid)
        self.assertEqual(len(started), 1, started)
        self.assertTrue(started[0]["isRecording"])
        self.assertTrue(started[0]["isActive"])
        executable = os.path.basename(os.readlink("/proc/%d/exe" % recorder.pid))
        self.assertEqual(started[0]["bundleIdentifier"], executable)

        recordings = self.cli.request("getActiveRecordings")["payload"]["recordings"]
        self.assertEqual([r["pid"] for r in recordings], [recorder.pid])
        self.assertEqual(recordings[0]["sessionId"], started[0]["sessionId"])

        recorder.terminate()
        recorder.wait()
        for _ in range(100):
            if len(self.session_events(recorder.pid)) == 2:
                break
            self.cli.drain(0.1)
        ended = self.session_events(recorder.pid)
        self.assertEqual(len(ended), 2, ended)
        self.assertFalse(ended[1]["isRecording"])
        self.assertEqual(self.cli.request("getActiveRecordings")["payload"]["recordings"], [])

    def test_the_programs_own_streams_are_one_session_of_its_helper(self):
        pid = self.cli.proc.pid

        def own_streams():
            listing = subprocess.run(["pactl", "list", "source-outputs"], capture_output=True, text=True).stdout
            return listing.count('application.process.id = "%d"' % pid)

        self.cli.request("startAudioSessionMonitor")
        self.assertEqual(self.cli.request("start", config={"enableAACRecording": False}, timeout=30)["payload"],
                         {"success": True})
        # The microphone and the system audio: a monitor stream per output device on PulseAudio, one on PipeWire.
        self.assertGreaterEqual(wait_until(lambda: own_streams() >= 2 and own_streams()), 2)
        self.cli.request("checkPermissions", timeout=15)  # the permission probe's stream comes and goes
        self.cli.drain(1.0)
        running = self.session_events(pid)
        self.assertTrue(running, "no report of our own streams")
        self.assertEqual({(e["sessionId"], e["bundleIdentifier"], e["appName"]) for e in running},
                         {(running[0]["sessionId"], "com.vopra.app.helper", "VopraAudio")})
        self.assertEqual([e["isRecording"] for e in running].count(True), 1, running)
        self.assertTrue(running[-1]["isRecording"])
        ours = [r for r in self.cli.request("getActiveRecordings")["payload"]["recordings"] if r["pid"] == pid]
        self.assertEqual([(r["sessionId"], r["bundleIdentifier"]) for r in ours],
                         [(running[0]["sessionId"], "com.vopra.app.helper")])

        self.cli.request("stop", timeout=30)
        wait_until(lambda: self.cli.drain(0.1) is not None and not self.session_events(pid)[-1]["isRecording"])
        self.cli.drain(0.5)
        ended = self.session_events(pid)[len(running):]
        self.assertEqual([(e["sessionId"], e["isRecording"]) for e in ended], [(running[0]["sessionId"], False)])
        self.assertEqual([r for r in self.cli.request("getActiveRecordings")["payload"]["recordings"]
                          if r["pid"] == pid], [])

    def test_stop_and_restart(self):
        self.assertEqual(self.cli.request("stopAudioSessionMonitor")["payload"], {"success": True})
        self.cli.request("startAudioSessionMonitor")
        self.cli.request("startAudioSessionMonitor")  # the first monitor is stopped, one remains
        recorder = self.start_recorder()
        for _ in range(100):
            if self.session_events(recorder.pid):
                break
            self.cli.drain(0.1)
        self.cli.drain(0.3)
        self.assertEqual(len(self.session_events(recorder.pid)), 1)
        self.cli.request("stopAudioSessionMonitor")
        self.assertEqual(self.cli.request("getActiveRecordings")["payload"]["recordings"], [])
        self.cli.close_input()
        self.assertEqual(self.cli.wait(), 0)
        lines = self.cli.wait_for_stderr(1)
        self.assertIn("[AudioSessionMonitor] Started monitoring audio sessions", lines)
        self.assertIn("[AudioSessionMonitor] Stopped monitoring audio sessions", lines)


# Stand-in programs: the test's own recorder copied under a real program's path (inside a temporary root) or
# started under a launcher's name. (path under the root, argv[0] or None for the path, arguments,
# expected bundle identifier, expected application name).
STAND_INS = [
    ("opt/google/chrome/chrome", None, ["--type=utility", "--utility-sub-type=audio.mojom.AudioService"],
     "com.google.Chrome", "Google Chrome"),
    ("usr/lib/chromium/chromium", None, [], "org.chromium.Chromium", "Chromium"),
    ("opt/microsoft/msedge/msedge", None, ["--type=utility"], "com.microsoft.Edge", "Microsoft Edge"),
    ("opt/brave.com/brave/brave", None, [], "com.brave.Browser", "Brave"),
    ("opt/vivaldi/vivaldi-bin", None, [], "com.vivaldi.Vivaldi", "Vivaldi"),
    ("usr/lib/x86_64-linux-gnu/opera/opera", None, [], "com.opera.Opera", "Opera"),
    ("usr/lib/firefox/firefox", None, [], "org.mozilla.firefox", "Firefox"),
    ("usr/lib/firefox-esr/firefox-esr", None, [], "org.mozilla.firefox", "Firefox"),
    ("home/user/firefox/firefox-bin", None, [], "org.mozilla.firefox", "Firefox"),
    ("opt/zoom/zoom", None, [], "us.zoom.Zoom", "Zoom"),
    ("usr/lib/slack/slack", None, [], "com.slack.Slack", "Slack"),
    ("usr/share/discord/Discord", None, [], "com.discordapp.Discord", "Discord"),
    ("usr/share/discord-ptb/DiscordPTB", None, [], "com.discordapp.DiscordPTB", "Discord PTB"),
    ("usr/share/discord-canary/DiscordCanary", None, [], "com.discordapp.DiscordCanary", "Discord Canary"),
    ("opt/teams-for-linux/teams-for-linux", None, [], "com.github.IsmaelMartinez.teams_for_linux", "Teams for Linux"),
    # Known only by the name it was started as.
    ("usr/local/bin/recorder-a", "/usr/bin/microsoft-edge-stable", [], "com.microsoft.Edge", "Microsoft Edge"),
    ("usr/local/bin/recorder-b", "google-chrome-stable", [], "com.google.Chrome", "Google Chrome"),
    # A helper started by a browser known only by its launcher name: the helper records.
    ("usr/local/lib/browser/browser", "/usr/bin/vivaldi-stable", ["--spawn-helper"], "com.vivaldi.Vivaldi", "Vivaldi"),
    # Unknown: named by its executable and by what it tells the sound server.
    ("usr/local/bin/recorder-c", None, [], "recorder-c", "stand-in recorder"),
]


class ApplicationIdentityTests(unittest.TestCase):
    def setUp(self):
        require_sound_server()
        self.stand_in = os.environ.get("VOPRA_STAND_IN", "")
        if not self.stand_in:
            raise RuntimeError("VOPRA_STAND_IN must name the StandInRecorder binary")
        self.root = tempfile.mkdtemp(prefix="vopra-standins-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.cli = CLI()
        self.addCleanup(self.cli.kill)
        self.cli.next_message()  # ready

    def start(self, path, argv0, args):
        executable = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(executable), exist_ok=True)
        shutil.copy2(self.stand_in, executable)
        process = subprocess.Popen([argv0 or executable, *args], executable=executable, stdout=subprocess.DEVNULL)
        self.addCleanup(lambda: (process.kill(), process.wait()))
        return process

    def recording_pid(self, process, helper):
        if not helper:
            return process.pid
        children = wait_until(lambda: [c for c, p in parent_pids().items() if p == process.pid])
        self.assertEqual(len(children), 1)
        return children[0]

    def test_each_stand_in_is_reported_under_its_applications_identifier(self):
        self.assertEqual(self.cli.request("startAudioSessionMonitor")["payload"], {"success": True})
        pids = {}
        for path, argv0, args, identifier, name in STAND_INS:
            process = self.start(path, argv0, args)
            pids[self.recording_pid(process, "--spawn-helper" in args)] = (path, identifier, name)

        def reported():
            self.cli.drain(0.1)
            return {e["payload"]["data"]["pid"] for e in self.cli.events("audioSession")} >= set(pids)

        wait_until(reported, timeout=30)
        first = {}
        for event in self.cli.events("audioSession"):
            first.setdefault(event["payload"]["data"]["pid"], event["payload"]["data"])
        for pid, (path, identifier, name) in pids.items():
            with self.subTest(path):
                self.assertIn(pid, first)
                self.assertEqual((first[pid]["bundleIdentifier"], first[pid]["appName"]), (identifier, name))
                self.assertTrue(first[pid]["isRecording"])
        recordings = self.cli.request("getActiveRecordings")["payload"]["recordings"]
        listed = {r["pid"]: r["bundleIdentifier"] for r in recordings}
        for pid, (path, identifier, name) in pids.items():
            self.assertEqual(listed.get(pid), identifier, path)


class SoundServerOutageTests(unittest.TestCase):
    """A server of the test's own, killed and kept down for longer than any single reconnection wait."""

    def setUp(self):
        self.server = SoundServer()
        self.addCleanup(self.server.close)
        self.server.start()
        self.cli = CLI(env={"PULSE_SERVER": self.server.address})
        self.addCleanup(self.cli.kill)
        self.cli.next_message()  # ready

    def recorder(self):
        process = subprocess.Popen(["parecord", "--device=virtual_mic", "--raw", "/dev/null"], env=self.server.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (process.kill(), process.wait()))
        return process

    def events_of(self, pid):
        return [e["payload"]["data"] for e in self.cli.events("audioSession") if e["payload"]["data"]["pid"] == pid]

    def wait_for_events(self, pid, count, timeout=30):
        def enough():
            self.cli.drain(0.1)
            return len(self.events_of(pid)) >= count

        wait_until(enough, timeout=timeout)
        return self.events_of(pid)

    def test_reports_come_back_after_a_long_outage(self):
        self.assertEqual(self.cli.request("startAudioSessionMonitor")["payload"], {"success": True})
        before = self.recorder()
        self.assertTrue(self.wait_for_events(before.pid, 1)[0]["isRecording"])

        self.server.kill()
        before.wait(timeout=10)  # the recorder loses its server too
        time.sleep(6)            # longer than the monitor's single connection wait
        self.server.start()
        back = time.monotonic()

        after = self.recorder()
        started = self.wait_for_events(after.pid, 1)
        self.assertTrue(started[0]["isRecording"])
        print("a recorder started on the returned server was reported %.1f s after the server was up"
              % (time.monotonic() - back))
        ended = self.wait_for_events(before.pid, 2)
        self.assertEqual(len(ended), 2, ended)
        self.assertFalse(ended[1]["isRecording"])
        self.assertFalse(ended[1]["isActive"])
        recordings = self.cli.request("getActiveRecordings")["payload"]["recordings"]
        self.assertEqual([r["pid"] for r in recordings], [after.pid])
        self.cli.close_input()
        self.assertEqual(self.cli.wait(), 0)
        failures = [line for line in self.cli.wait_for_stderr(1)
                    if line.startswith("[AudioSessionMonitor] Failed to start log stream: ")]
        self.assertEqual(len(failures), 1, failures)  # one line for the whole outage


if __name__ == "__main__":
    unittest.main()

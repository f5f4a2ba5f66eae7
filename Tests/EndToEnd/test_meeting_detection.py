import os
import subprocess
import unittest

from harness import CLI, require_sound_server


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


if __name__ == "__main__":
    unittest.main()

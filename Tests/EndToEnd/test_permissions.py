"""Permission and device commands through the binary: on the private sound server, behind a policy that ends
our recording, on a server whose only sources are monitors, and with no server at all."""

import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from harness import CLI, require_sound_server


def start_bare_server(folder):
    """A PulseAudio with one null sink and nothing else: its only source is that sink's monitor."""
    with open(os.path.join(folder, "default.pa"), "w") as script:
        script.write("load-module module-native-protocol-unix auth-anonymous=1 socket=%s/native\n" % folder)
        script.write("load-module module-null-sink sink_name=only_speakers\n")
    env = dict(os.environ, HOME=folder, XDG_RUNTIME_DIR=folder, PULSE_RUNTIME_PATH=folder, PULSE_STATE_PATH=folder)
    server = subprocess.Popen(["pulseaudio", "-n", "-F", os.path.join(folder, "default.pa"), "--daemonize=no",
                               "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr"],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    address = "unix:%s/native" % folder
    for _ in range(100):
        if subprocess.run(["pactl", "--server=" + address, "info"], capture_output=True).returncode == 0:
            break
        time.sleep(0.1)
    return server, address


class RecordingPolicy:
    """A policy in front of the sound server that does not let the process `pid` record from a microphone:
    Fixtures/policy/RecordingPolicy.c kills each record stream of that process on a source that is not a
    monitor as soon as the server announces it, as a sandbox's policy ends the recording it does not allow."""

    def __init__(self, pid):
        self.watcher = subprocess.Popen([os.environ["VOPRA_RECORDING_POLICY"], str(pid)], stdout=subprocess.PIPE,
                                        text=True)
        if self.watcher.stdout.readline().strip() != "ready":
            raise RuntimeError("the recording policy did not start")
        self.killed = []
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.watcher.stdout:
            self.killed.append(int(line.split()[1]))

    def stop(self):
        if self.watcher.poll() is None:
            self.watcher.kill()
        self.watcher.wait()
        self.thread.join(5)


class PermissionAndDeviceTests(unittest.TestCase):
    def answers(self, env=None):
        cli = CLI(env=env)
        self.addCleanup(cli.kill)
        cli.next_message()
        replies = {c: cli.request(c, timeout=30, config={"enableMicrophone": False})["payload"]
                   for c in ("checkPermissions", "requestPermissions", "requestMicrophonePermission",
                             "requestSystemAudioPermission", "listDevices")}
        return replies

    def test_on_the_private_server(self):
        require_sound_server()
        replies = self.answers()
        granted = {"microphone": "granted", "systemAudio": "granted"}
        self.assertEqual(replies["checkPermissions"], granted)
        self.assertEqual(replies["requestPermissions"], granted)
        self.assertEqual(replies["requestMicrophonePermission"], {"microphone": "granted"})
        self.assertEqual(replies["requestSystemAudioPermission"], {"systemAudio": "granted"})
        devices = replies["listDevices"]
        self.assertEqual([d["id"] for d in devices], ["virtual_mic", "virtual_mic2"])  # no monitors
        self.assertEqual([d["isDefault"] for d in devices], [True, False])
        self.assertTrue(all(d["isInput"] for d in devices))
        self.assertEqual(devices[0]["name"], "Virtual_Microphone")

    def test_a_policy_that_ends_our_recording(self):
        require_sound_server()
        cli = CLI()
        self.addCleanup(cli.kill)
        cli.next_message()
        policy = RecordingPolicy(cli.proc.pid)
        self.addCleanup(policy.stop)
        refused = {"microphone": "denied", "systemAudio": "granted"}
        self.assertEqual(cli.request("checkPermissions", timeout=30)["payload"], refused)
        self.assertEqual(cli.request("requestPermissions", timeout=30)["payload"], refused)
        self.assertEqual(cli.request("requestMicrophonePermission", timeout=30)["payload"], {"microphone": "denied"})
        self.assertGreaterEqual(len(policy.killed), 3, policy.killed)  # one stream a request at least

        policy.stop()  # the answer is the server's each time, not one kept from before
        self.assertEqual(cli.request("requestMicrophonePermission", timeout=30)["payload"], {"microphone": "granted"})

    def test_only_monitors_and_no_server(self):
        folder = tempfile.mkdtemp(prefix="vopra-bare-")
        self.addCleanup(shutil.rmtree, folder, True)
        server, address = start_bare_server(folder)
        self.addCleanup(lambda: (server.kill(), server.wait()))
        self.assertEqual(self.answers({"PULSE_SERVER": address})["listDevices"], [])

        replies = self.answers({"PULSE_SERVER": "unix:" + os.path.join(folder, "nothing-here")})
        # Nobody refused: the host may ask again once a server answers.
        unknown = {"microphone": "notDetermined", "systemAudio": "notDetermined"}
        self.assertEqual(replies["checkPermissions"], unknown)
        self.assertEqual(replies["requestPermissions"], unknown)
        self.assertEqual(replies["requestMicrophonePermission"], {"microphone": "notDetermined"})
        self.assertEqual(replies["listDevices"], [])


if __name__ == "__main__":
    unittest.main()

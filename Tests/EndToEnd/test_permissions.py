"""Permission and device commands through the binary: on the private sound server, on a server whose only
sources are monitors, and with no server at all."""

import os
import shutil
import subprocess
import tempfile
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

    def test_only_monitors_and_no_server(self):
        folder = tempfile.mkdtemp(prefix="vopra-bare-")
        self.addCleanup(shutil.rmtree, folder, True)
        server, address = start_bare_server(folder)
        self.addCleanup(lambda: (server.kill(), server.wait()))
        self.assertEqual(self.answers({"PULSE_SERVER": address})["listDevices"], [])

        replies = self.answers({"PULSE_SERVER": "unix:" + os.path.join(folder, "nothing-here")})
        self.assertEqual(replies["checkPermissions"], {"microphone": "restricted", "systemAudio": "notDetermined"})
        self.assertEqual(replies["requestMicrophonePermission"], {"microphone": "restricted"})
        self.assertEqual(replies["listDevices"], [])


if __name__ == "__main__":
    unittest.main()

"""The program as a new user meets it with no sound server running: it says where it looked and why nothing
answered, offers no system audio, answers every request, and says so again once a server appears."""

import os
import shutil
import tempfile
import unittest

from harness import CLI, wait_until
from sound_server import SoundServer


class NoSoundServerTests(unittest.TestCase):
    def test_a_session_without_a_server_and_the_server_that_comes_later(self):
        server = SoundServer()  # its address, with nothing listening there yet
        self.addCleanup(server.close)
        caches = tempfile.mkdtemp(prefix="vopra-caches-")
        self.addCleanup(shutil.rmtree, caches, True)
        cli = CLI(env={"PULSE_SERVER": server.address, "XDG_CACHE_HOME": caches})
        self.addCleanup(cli.kill)

        ready = cli.next_message()
        self.assertEqual(ready["payload"], {"type": "ready", "data": {"version": os.environ.get("VOPRA_VERSION", ""),
                                                              "systemAudioAvailable": False}})
        missing = "[VopraAudioCLI] No sound server answered at %s: Connection refused; capture and devices are " \
                  "unavailable until one does" % server.address
        self.assertTrue(wait_until(lambda: missing in cli.stderr_lines, timeout=5), cli.stderr_lines)

        self.assertEqual(cli.request("checkPermissions", timeout=15)["payload"],
                         {"microphone": "notDetermined", "systemAudio": "notDetermined"})
        self.assertEqual(cli.request("listDevices", timeout=15)["payload"], [])
        self.assertEqual(cli.request("start", timeout=30)["payload"], {"success": True})

        def errors():
            cli.drain(0.1)
            return [e["payload"]["data"]["message"] for e in cli.events("error")]

        wait_until(lambda: len(errors()) >= 2, timeout=15)
        cli.drain(0.5)
        self.assertEqual(sorted(errors()), ["Audio device is unavailable", "System audio capture is not available"])
        self.assertEqual(cli.request("stop", timeout=30)["payload"], {"success": True, "outputURLs": {}})
        cli.drain(0.3)
        self.assertEqual(cli.events("recorded"), [])
        self.assertEqual(cli.events("audio"), [])

        server.start()
        appeared = "[VopraAudioCLI] A sound server now answers at %s" % server.address
        self.assertTrue(wait_until(lambda: appeared in cli.stderr_lines, timeout=15), cli.stderr_lines[-10:])
        cli.close_input()
        self.assertEqual(cli.wait(timeout=30), 0)
        said = [line for line in cli.stderr_lines if "sound server answer" in line or "sound server now" in line]
        self.assertEqual(said, [missing, appeared])


if __name__ == "__main__":
    unittest.main()

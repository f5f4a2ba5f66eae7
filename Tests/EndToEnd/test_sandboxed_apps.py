"""Applications in a sandbox of their own, as Flatpak makes them: a PID namespace (the application's process
numbers are the sandbox's) and a root of its own holding /.flatpak-info. Both sandboxes here run their
recorder under the same number, and that number is, on the host, a decoy program that a name table knows
(a copy of sleep at Chrome's path): a monitor that trusts the number a client gives names both recorders
after the decoy and lets them share one playing flag."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import CLI, parent_pids, require_sound_server, wait_until

# A sandbox's root: the host's system folders, the sound server's socket folder, the application under
# /app and its .flatpak-info; then the PID namespace, whose first free number is made the decoy's.
SANDBOX = r'''
set -e
root=$1 app=$2 id=$3 pid=$4; shift 4
mount -t tmpfs sandbox "$root"
for dir in /usr /etc /dev /tmp "$SOCKET_DIR"; do mkdir -p "$root$dir"; mount --rbind "$dir" "$root$dir"; done
for link in bin sbin lib lib64; do if [ -L /$link ]; then ln -s "$(readlink /$link)" "$root/$link"; fi; done
mkdir -p "$root/app" "$root/proc"
mount --bind "$app" "$root/app"
printf '[Application]\nname=%s\nruntime=runtime/org.freedesktop.Platform/x86_64/23.08\n' "$id" > "$root/.flatpak-info"
exec unshare --pid --fork --kill-child --root="$root" --mount-proc -- \
    sh -c 'echo $(($1 - 1)) > /proc/sys/kernel/ns_last_pid; shift; "$@" & wait' sh "$pid" "$@"
'''


def on_pipewire():
    info = subprocess.run(["pactl", "info"], capture_output=True, text=True).stdout
    return "PipeWire" in info


class SandboxedApplicationTests(unittest.TestCase):
    def setUp(self):
        require_sound_server()
        if os.geteuid() != 0:
            self.skipTest("making a sandbox (mount and PID namespaces) needs root")
        self.stand_in = os.environ.get("VOPRA_STAND_IN", "")
        if not self.stand_in:
            raise RuntimeError("VOPRA_STAND_IN must name the StandInRecorder binary")
        self.folder = tempfile.mkdtemp(prefix="vopra-sandboxes-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        decoy = os.path.join(self.folder, "host/opt/google/chrome/chrome")
        os.makedirs(os.path.dirname(decoy))
        shutil.copy2(shutil.which("sleep"), decoy)
        self.decoy = self.popen([decoy, "600"])
        self.cli = CLI()
        self.addCleanup(self.cli.kill)
        self.cli.next_message()  # ready

    def popen(self, argv):
        process = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
        self.addCleanup(lambda: (process.kill(), process.wait()))
        return process

    def sandbox(self, flatpak_id, program, *args):
        """Runs the stand-in as /app/bin/<program> in a sandbox of `flatpak_id`; returns its host pid."""
        app = os.path.join(self.folder, flatpak_id, "app")
        root = os.path.join(self.folder, flatpak_id, "root")
        os.makedirs(os.path.join(app, "bin"))
        os.makedirs(root)
        shutil.copy2(self.stand_in, os.path.join(app, "bin", program))
        socket_dir = os.path.dirname(os.environ["PULSE_SERVER"].removeprefix("unix:"))
        outer = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "bash", "-c", SANDBOX, "sandbox", root, app,
             flatpak_id, str(self.decoy.pid), "/app/bin/" + program, *args],
            env=dict(os.environ, SOCKET_DIR=socket_dir), stdout=subprocess.DEVNULL)
        self.addCleanup(lambda: (outer.kill(), outer.wait()))

        def recorder():
            parents = parent_pids()
            init = [pid for pid, parent in parents.items() if parent == outer.pid]
            return [pid for pid, parent in parents.items() if init and parent == init[0]]

        found = wait_until(recorder)
        self.assertEqual(len(found), 1, "the sandbox did not start its program")
        with open("/proc/%d/status" % found[0]) as status:
            numbers = [line.split()[1:] for line in status if line.startswith("NSpid:")][0]
        self.assertEqual(numbers, [str(found[0]), str(self.decoy.pid)], "the sandbox did not use the decoy's number")
        return found[0]

    def recordings(self):
        return {r["bundleIdentifier"]: r for r in self.cli.request("getActiveRecordings")["payload"]["recordings"]}

    def test_two_sandboxes_under_one_process_number(self):
        self.assertEqual(self.cli.request("startAudioSessionMonitor")["payload"], {"success": True})
        zoom = self.sandbox("us.zoom.Zoom", "zoom", "--play")
        slack = self.sandbox("com.slack.Slack", "slack")
        pipewire = on_pipewire()

        def settled():
            # The player's stream may come after the recorder's first report.
            found = self.recordings()
            if not {"us.zoom.Zoom", "com.slack.Slack"} <= set(found):
                return None
            return found if found["us.zoom.Zoom"]["isPlaying"] or not pipewire else None

        found = wait_until(settled, timeout=15)
        self.assertTrue(found, self.recordings())
        started = {e["payload"]["data"]["bundleIdentifier"]: e["payload"]["data"]
                   for e in self.cli.events("audioSession")}
        for identifier, name in (("us.zoom.Zoom", "Zoom"), ("com.slack.Slack", "Slack")):
            with self.subTest(identifier):
                self.assertIn(identifier, started)
                self.assertEqual(started[identifier]["appName"], name)
                self.assertTrue(started[identifier]["isRecording"])
        self.assertNotIn("com.google.Chrome", started)  # the decoy's name
        self.assertNotEqual(found["us.zoom.Zoom"]["sessionId"], found["com.slack.Slack"]["sessionId"])
        self.assertFalse(found["com.slack.Slack"]["isPlaying"])  # the other sandbox's playback is not its own

        def said(program):
            return [line for line in self.cli.stderr_lines if line.startswith("[PulseSessionReportSource]") and
                    "says it is process %d (%s)" % (self.decoy.pid, program) in line]

        if pipewire:
            # The server names the sandbox on the socket; the recorders are found on the host by it.
            self.assertEqual((found["us.zoom.Zoom"]["pid"], found["com.slack.Slack"]["pid"]), (zoom, slack))
            self.assertTrue(found["us.zoom.Zoom"]["isPlaying"])
            self.assertEqual(said("zoom") + said("slack"), [])
        else:
            # PulseAudio vouches for nothing: the number is not taken, and the monitor says so once per client.
            self.assertEqual((found["us.zoom.Zoom"]["pid"], found["com.slack.Slack"]["pid"]), (0, 0))
            wait_until(lambda: said("zoom") and said("slack"))
            self.cli.drain(0.3)
            for program in ("zoom", "slack"):
                self.assertEqual(len(said(program)), 1, self.cli.stderr_lines)
                self.assertIn("which is chrome here", said(program)[0])


if __name__ == "__main__":
    unittest.main()

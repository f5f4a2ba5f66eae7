"""A PulseAudio of a test's own with the virtual devices of scripts/lib/services.sh, which the test may kill
and start again at the same address. The shared server that scripts/test.sh starts is left alone: its pid
belongs to the script that stops it, and the tests after this one need it as it was."""

import os
import shutil
import signal
import subprocess
import tempfile

SERVICES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "lib", "services.sh")
CLOCKED_SINKS = ("speakers", "speakers2", "micfeed", "micfeed2")


class SoundServer:
    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="vopra-own-pulse-")
        self.address = "unix:%s/native" % self.folder
        with open(os.path.join(self.folder, "default.pa"), "w") as script:
            script.write("load-module module-native-protocol-unix auth-anonymous=1 socket=%s/native\n" % self.folder)
        self.env = dict(os.environ, PULSE_SERVER=self.address)
        self.server = None
        self.clocks = []

    def start(self):
        """Starts the server, loads the devices and waits until they are there."""
        folder = self.folder
        env = dict(os.environ, HOME=folder, XDG_RUNTIME_DIR=folder, PULSE_RUNTIME_PATH=folder, PULSE_STATE_PATH=folder)
        self.server = subprocess.Popen(
            ["pulseaudio", "-n", "-F", os.path.join(folder, "default.pa"), "--daemonize=no", "--exit-idle-time=-1",
             "--use-pid-file=no", "--disallow-exit=yes", "--log-target=file:" + os.path.join(folder, "pulse.log")],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["bash", "-c", 'source "$0" && wait_for_sound_server "$1" && load_virtual_devices', SERVICES,
                        os.path.join(folder, "pulse.log")], env=self.env, check=True, stdout=subprocess.DEVNULL)
        # As keep_sinks_clocked does, but with pids of our own to end.
        self.clocks = [subprocess.Popen(["pacat", "--playback", "--raw", "--latency-msec=20", "--device=" + sink,
                                         "--property=application.name=sink-clock", "/dev/zero"],
                                        env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                       for sink in CLOCKED_SINKS]

    def kill(self, sig=signal.SIGKILL):
        for process in [self.server] + self.clocks:
            if process and process.poll() is None:
                process.send_signal(sig)
        for process in [self.server] + self.clocks:
            if process:
                process.wait()
        self.server = None
        self.clocks = []

    def pause(self, sig=signal.SIGSTOP):
        """Freezes the server (SIGSTOP), or lets it run again (SIGCONT); its clients stay."""
        self.server.send_signal(sig)

    def close(self):
        self.kill(signal.SIGTERM)
        shutil.rmtree(self.folder, True)

"""Drives the real VopraAudioCLI binary through its standard streams.

Lines on stdout that are not JSON objects (the diagnostics some components print there) are kept apart,
the way the host skips them.
"""

import json
import os
import queue
import subprocess
import threading
import time


class CLI:
    def __init__(self, env=None, args=(), keep_messages=True):
        binary = os.environ.get("VOPRA_CLI", "")
        if not binary:
            raise RuntimeError("VOPRA_CLI must name the VopraAudioCLI binary")
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen([binary, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=full_env)
        self.lines = queue.Queue()   # raw stdout lines, in order
        self.messages = []           # every JSON message seen so far (unless keep_messages is false)
        self.keep_messages = keep_messages
        self.diagnostics = []        # stdout lines that are not messages
        self.stderr_lines = []
        self._pending = []           # messages read but not yet taken by next_message()
        threading.Thread(target=self._pump, daemon=True).start()
        threading.Thread(target=self._pump_stderr, daemon=True).start()

    def _pump(self):
        for raw in self.proc.stdout:
            self.lines.put(raw)
        self.lines.put(None)

    def _pump_stderr(self):
        for raw in self.proc.stderr:
            self.stderr_lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    # --- input -------------------------------------------------------------------------------------
    def send_raw(self, data: bytes):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send(self, command, id=None, **fields):
        message = {"id": id if id is not None else command, "command": command, **fields}
        self.send_raw((json.dumps(message) + "\n").encode())
        return message["id"]

    def close_input(self):
        self.proc.stdin.close()

    # --- output ------------------------------------------------------------------------------------
    def next_raw_line(self, timeout=10.0):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError("no output line within %.1f s" % timeout)

    def next_message(self, timeout=10.0):
        if self._pending:
            return self._pending.pop(0)
        deadline = time.monotonic() + timeout
        while True:
            raw = self.next_raw_line(max(0.0, deadline - time.monotonic()))
            if raw is None:
                raise EOFError("stdout closed")
            text = raw.decode("utf-8")
            try:
                value = json.loads(text)
            except ValueError:
                value = None
            if isinstance(value, dict):
                if self.keep_messages:
                    self.messages.append(value)
                return value
            self.diagnostics.append(text.rstrip("\n"))

    def reply(self, id, timeout=10.0):
        """The reply (response or error) to request `id`; events met on the way stay readable."""
        deadline = time.monotonic() + timeout
        skipped = []
        try:
            while True:
                message = self.next_message(max(0.0, deadline - time.monotonic()))
                if message.get("type") in ("response", "error") and message.get("id") == id:
                    return message
                skipped.append(message)
        finally:
            self._pending = skipped + self._pending

    def request(self, command, timeout=10.0, **fields):
        return self.reply(self.send(command, **fields), timeout)

    def events(self, name=None):
        """Events seen so far, optionally of one kind."""
        found = [m for m in self.messages if m.get("type") == "event"]
        return [m for m in found if name is None or m["payload"]["type"] == name]

    def drain(self, seconds):
        """Reads messages for `seconds` and returns them."""
        deadline = time.monotonic() + seconds
        taken = []
        while time.monotonic() < deadline:
            try:
                taken.append(self.next_message(max(0.01, deadline - time.monotonic())))
            except (TimeoutError, EOFError):
                break
        return taken

    def wait_for_stderr(self, count, timeout=5.0):
        deadline = time.monotonic() + timeout
        while len(self.stderr_lines) < count and time.monotonic() < deadline:
            time.sleep(0.01)
        return list(self.stderr_lines)

    def wait(self, timeout=10.0):
        return self.proc.wait(timeout=timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except (OSError, ValueError):
                pass


# Under AddressSanitizer freed memory sits in a quarantine of up to 256 MB, so resident memory says nothing
# about leaks there (LeakSanitizer checks those instead); memory checks apply to the plain build only.
MEMORY_IS_MEASURABLE = not os.environ.get("VOPRA_SANITIZER")


class ProcessCounts:
    """What a process holds, from /proc: resident memory, threads, open descriptors, child processes."""

    def __init__(self, pid):
        with open("/proc/%d/status" % pid) as status:
            fields = dict(line.split(":", 1) for line in status if ":" in line)
        self.rss_kib = int(fields["VmRSS"].split()[0])
        self.threads = len(os.listdir("/proc/%d/task" % pid))
        self.descriptors = len(os.listdir("/proc/%d/fd" % pid))
        self.children = child_pids(pid)

    def __repr__(self):
        return "rss %d KiB, %d threads, %d descriptors, children %s" % (
            self.rss_kib, self.threads, self.descriptors, self.children)


def parent_pids():
    """Every process's parent, by pid."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                text = stat.read()
        except OSError:
            continue
        # The command name may hold spaces and parentheses; the fields after its last ")" are plain.
        parents[int(entry)] = int(text[text.rfind(")") + 2:].split()[1])
    return parents


def child_pids(pid):
    """Processes whose parent is `pid` (zombies included: an unreaped child is a leak too)."""
    return sorted(child for child, parent in parent_pids().items() if parent == pid)


def require_sound_server():
    """The private PulseAudio that scripts/test.sh starts; these tests are meaningless without it."""
    if not os.environ.get("PULSE_SERVER"):
        raise RuntimeError("PULSE_SERVER is not set: run the suite through scripts/test.sh")


def wait_until(condition, timeout=10.0, step=0.05):
    """Polls `condition` until it holds or `timeout` passes (a guard against hangs, not a timing check)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()

"""Drives the real VopraAudioCLI binary through its standard streams.

Lines on stdout that are not JSON objects (the diagnostics some components print there) are kept apart,
the way the host skips them. Every message line is checked against protocol/schema.json as it arrives;
a line that does not match fails the test that reads the next message, or at the latest its clean-up.
"""

import json
import os
import queue
import subprocess
import threading
import time

import jsonschema

SCHEMA_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "protocol", "schema.json")


def _load_schema():
    with open(SCHEMA_PATH) as file:
        schema = json.load(file)
    jsonschema.Draft202012Validator.check_schema(schema)
    return schema


SCHEMA = _load_schema()


def _inline(node):
    """`node` with every reference replaced by what it names (the schema has no cycles)."""
    if isinstance(node, dict):
        if "$ref" in node:
            target = SCHEMA
            for part in node["$ref"].removeprefix("#/").split("/"):
                target = target[part]
            rest = {key: value for key, value in node.items() if key != "$ref"}
            return {"allOf": [_inline(target)], **_inline(rest)} if rest else _inline(target)
        return {key: _inline(value) for key, value in node.items() if key != "$defs"}
    if isinstance(node, list):
        return [_inline(value) for value in node]
    return node


def _validator(pointer):
    """A validator for one definition of the schema, its references resolved against the whole."""
    return jsonschema.Draft202012Validator({"$defs": SCHEMA["$defs"], "$ref": pointer})


def _event_validator(name):
    """The event envelope with the payload of event `name` alone."""
    envelope = _inline(SCHEMA["$defs"]["EventMessage"])
    envelope["properties"]["payload"] = _inline(SCHEMA["$defs"]["Event"]["$defs"][name])
    return jsonschema.Draft202012Validator(envelope)


OUTGOING = _validator("#/$defs/OutgoingMessage")
RESULTS = {command: _validator("#/$defs/CommandResults/properties/" + command)
           for command in SCHEMA["$defs"]["CommandResults"]["properties"]}
# The whole schema tells messages apart by "type" and the event name; picking the branch first makes a check
# several times cheaper (audio events come by the hundred per second). Anything else gets the whole schema.
BY_KIND = {("response", None): jsonschema.Draft202012Validator(_inline(SCHEMA["$defs"]["ResponseMessage"])),
           ("error", None): jsonschema.Draft202012Validator(_inline(SCHEMA["$defs"]["ErrorMessage"])),
           **{("event", name): _event_validator(name) for name in SCHEMA["$defs"]["Event"]["$defs"]}}


def _validator_for(value):
    if not isinstance(value, dict):
        return OUTGOING
    kind = value.get("type")
    payload = value.get("payload")
    name = payload.get("type") if kind == "event" and isinstance(payload, dict) else None
    try:
        return BY_KIND.get((kind, name), OUTGOING)
    except TypeError:  # an unhashable "type"
        return OUTGOING


def schema_violation(value, validator=None):
    """The first way `value` breaks the schema (an outgoing message unless `validator` says otherwise), as
    text, or None."""
    validator = validator or _validator_for(value)
    if validator.is_valid(value):
        return None
    error = jsonschema.exceptions.best_match(validator.iter_errors(value))
    if error is None:
        return None
    return "%s at %s" % (error.message, "/".join(str(part) for part in error.absolute_path) or "top level")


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
        self.violations = []         # (line, what is wrong) for message lines that break the schema
        self._stdout_pump = threading.Thread(target=self._pump, daemon=True)
        self._stdout_pump.start()
        threading.Thread(target=self._pump_stderr, daemon=True).start()

    def _pump(self):
        for raw in self.proc.stdout:
            self._check(raw)
            self.lines.put(raw)
        self.lines.put(None)

    def _check(self, raw):
        # A host takes lines starting with "{" as messages and skips the rest as diagnostics.
        if not raw.startswith(b"{"):
            return
        try:
            value = json.loads(raw)
        except ValueError as error:
            self.violations.append((raw, "not JSON: %s" % error))
            return
        problem = schema_violation(value)
        if problem:
            self.violations.append((raw, problem))

    def assert_schema_kept(self):
        if self.violations:
            line, problem = self.violations[0]
            raise AssertionError("%d line(s) on stdout break protocol/schema.json; the first: %s\n%s"
                                 % (len(self.violations), problem, line[:2000]))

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
        self.assert_schema_kept()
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
        """The reply to `command`; a response's payload must be that command's result in the schema."""
        reply = self.reply(self.send(command, **fields), timeout)
        if reply.get("type") == "response" and command in RESULTS:
            problem = schema_violation(reply["payload"], RESULTS[command])
            if problem:
                raise AssertionError("the result of %r breaks protocol/schema.json: %s\n%r" % (command, problem, reply))
        return reply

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
        # Every line the program printed gets checked, also those no test read.
        self._stdout_pump.join(timeout=5)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except (OSError, ValueError):
                pass
        self.assert_schema_kept()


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

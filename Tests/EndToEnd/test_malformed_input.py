"""Ten thousand malformed lines of many shapes: each gets exactly one error reply, the process lives on and
its memory stays flat."""

import json
import math
import random
import unittest

from harness import CLI, MEMORY_IS_MEASURABLE, ProcessCounts

LINES = 10000
ROUND = 1000  # lines between memory readings
MIB = 1 << 20


def nested(depth, opening, closing):
    return opening * depth + closing * depth


def malformed_lines(seed=7):
    """LINES lines, none of them a request that is carried out and none holding a line feed; the large shapes come in
    every round, so the first round already reaches the high-water mark of a steady state."""
    rng = random.Random(seed)
    valid = b'{"id":"a","command":"ping","config":{"enableAGC":true}}'

    not_line_feed = [b for b in range(256) if b != 0x0A]

    def random_bytes():
        return bytes(rng.choices(not_line_feed, k=rng.randint(1, 200)))

    def invalid_utf8():
        junk = bytes(rng.choice([0x80, 0xBF, 0xC0, 0xC1, 0xF5, 0xFF, 0xED, 0xA0]) for _ in range(rng.randint(1, 12)))
        return rng.choice([junk,
                           b'{"id":"' + junk + b'","command":"' + junk + b'"}',
                           b'{"id":"u","command":"ping' + junk + b'"}',
                           b'{"id":"u","command":"start","config":{"enable' + junk + b'":1,"enableAGC":"' + junk + b'"}}'])

    def wrong_type():
        value = rng.choice([b"1", b"-2.5", b"null", b"true", b"[]", b"{}", b'[\"ping\"]', b'{"a":1}'])
        return rng.choice([b'{"id":' + value + b',"command":"ping"}',
                           b'{"id":"t","command":' + value + b'}',
                           b'{"id":"t","command":"setConfig","config":' + rng.choice([b'"x"', b"1", b"[]", b"true"]) + b'}',
                           b'{"id":"t","command":"start","config":{"' + rng.choice(
                               [b"enableMicrophone", b"enableSystemAudio", b"enableAGC", b"enableVAD", b"enableAEC",
                                b"enableAACRecording"]) + b'":' + rng.choice([b'"yes"', b"1", b"[]", b"{}"]) + b'}}',
                           b'{"id":"t","command":"start","config":{"sampleRate":' + rng.choice(
                               [b'"48000"', b"true", b"[48000]", b"{}"]) + b'}}'])

    def missing_field():
        return rng.choice([b'{"id":"m"}', b'{"command":"ping"}', b'{"config":{}}', b'{"id":"m","config":null}',
                           b'{"command":"start","config":{"sampleRate":16000}}'])

    def unknown_command():
        name = rng.choice([b"PING", b"Start", b"ping ", b" stop", b"", b"shutdown", b"exec", b"getstatus",
                           bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(1, 30)))])
        return b'{"id":"c","command":"' + name + b'"}'

    def empty():
        return rng.choice([b"", b" ", b"\t", b"\r", b"{}", b"[]", b'""', b"null", b"0", b"true", b"{ }", b"\x00"])

    def out_of_range():
        number = rng.choice([b"1e400", b"-1e400", b"1e300", b"0", b"-1", b"7999", b"192001", b"1.5", b"-0",
                             b"123456789012345678901234567890", b"4e9"])
        return rng.choice([b'{"id":"n","command":"start","config":{"sampleRate":' + number + b'}}',
                           b'{"id":"n","command":"setConfig","config":{"sampleRate":' + number + b'}}',
                           b'{"id":' + number + b',"command":"ping"}'])

    def broken_framing():
        cut = rng.randint(0, len(valid) - 1)
        return rng.choice([valid[:cut], valid + b"x", valid + b" " + valid, valid + b",", b"x" + valid,
                           valid.replace(b'"', b"'"), valid[:cut] + b"\x00" + valid[cut:]])

    small = [random_bytes, invalid_utf8, wrong_type, missing_field, unknown_command, empty, out_of_range,
             broken_framing]
    large = [
        lambda: b"[" * 100000,
        lambda: nested(100000, b"[", b"]"),
        lambda: b'{"id":"d","command":"ping","config":' + nested(50000, b'{"a":', b"}") + b"}",
        lambda: b'{"id":' + nested(100000, b"[", b"]") + b',"command":"ping"}',
        lambda: b'"' + b"a" * (3 * MIB),                                         # unterminated
        lambda: b'{"id":"h","command":"' + b"x" * (2 * MIB) + b'"}',             # unknown, huge
        lambda: b'{"id":"' + b"y" * (2 * MIB) + b'","command":"start","config":{"sampleRate":0}}',
        lambda: b'{"id":"h","command":"ping","x":"' + b"\xc3\xa9" * MIB + b'",',  # cut off
    ]
    lines = []
    for index in range(LINES):
        position = index % ROUND
        if position < len(large) * 5 and position % 5 == 0:
            lines.append(large[position // 5]())
        else:
            lines.append(rng.choice(small)())
    assert all(b"\n" not in line for line in lines)
    return lines


def refused_request_id(line):
    """The id a line's error reply carries: the request's own when only its sample rate is out of range
    (a number beyond a double is the parser's failure), "unknown" for a line that does not decode."""
    try:
        request = json.loads(line)
    except (ValueError, RecursionError):
        return "unknown"
    config = request.get("config") if isinstance(request, dict) else None
    rate = config.get("sampleRate") if isinstance(config, dict) else None
    if isinstance(request.get("id") if isinstance(request, dict) else None, str) and \
            request.get("command") in ("start", "setConfig") and \
            isinstance(rate, (int, float)) and not isinstance(rate, bool) and math.isfinite(rate):
        return request["id"]
    return "unknown"


class MalformedInputTests(unittest.TestCase):
    def test_each_malformed_line_gets_one_error_and_memory_stays_flat(self):
        lines = malformed_lines()
        # One malloc arena: with one per thread, whichever pool thread decoded the last megabyte line keeps
        # its free blocks, and the resident size wanders by ±7 MB from round to round without any leak.
        cli = CLI(env={"MALLOC_ARENA_MAX": "1"})
        self.addCleanup(cli.kill)
        cli.next_message()  # ready
        readings = []
        for start in range(0, LINES, ROUND):
            cli.send_raw(b"".join(line + b"\n" for line in lines[start:start + ROUND]))
            cli.send("ping", id="round-%d" % start)
            errors = []
            while True:
                message = cli.next_message(timeout=60)
                if message.get("type") == "response":
                    break
                errors.append(message)
            self.assertEqual(message["id"], "round-%d" % start)
            # Exactly one reply per line, in order, all of them decode errors.
            self.assertEqual(len(errors), ROUND)
            for line, error in zip(lines[start:start + ROUND], errors):
                expected_id = refused_request_id(line)
                prefix = "Failed to parse message: " if expected_id == "unknown" else 'Invalid config: "sampleRate"'
                if (error["type"], error["id"]) != ("error", expected_id) or \
                        not error["payload"]["message"].startswith(prefix):
                    self.fail("line %r answered %r" % (line[:80], {**error, "id": error["id"][:80]}))
                self.assertLess(len(error["payload"]["message"]), 400, line[:80])
            readings.append(ProcessCounts(cli.proc.pid).rss_kib)
        self.assertIsNone(cli.proc.poll())
        print("resident memory after each %d lines (KiB): %s" % (ROUND, readings))
        if MEMORY_IS_MEASURABLE:
            self.assertLess(readings[-1] - readings[0], 2 * 1024)
        self.assertEqual(cli.request("ping")["type"], "response")
        cli.close_input()
        self.assertEqual(cli.wait(timeout=10), 0)
        self.assertEqual([m for m in cli.drain(0.3) if m.get("type") != "event"], [])


if __name__ == "__main__":
    unittest.main()

import json
import os
import unittest

from harness import CLI, require_sound_server

# The build's version (CMake's project version), which CTest passes on. System audio is offered when a sound
# server answered at start (test_no_sound_server has the other case).
VERSION = os.environ.get("VOPRA_VERSION", "")
READY = ('{"id":"init","type":"event","payload":{"type":"ready","data":{"version":"%s","systemAudioAvailable":true}}}\n'
         % VERSION).encode()


class ProtocolTests(unittest.TestCase):
    def setUp(self):
        require_sound_server()
        self.cli = CLI()
        self.addCleanup(self.cli.kill)

    def ready(self):
        self.assertEqual(self.cli.next_raw_line(), READY)

    def test_ready_line_comes_first_before_any_input(self):
        self.ready()

    def test_ping(self):
        self.ready()
        reply = self.cli.request("ping", id="p1")
        self.assertEqual(reply, {"id": "p1", "type": "response", "payload": {"pong": True, "version": VERSION}})

    def test_parse_failures_answer_unknown(self):
        cases = [
            b"",
            b"not json",
            b"[1]",
            b'{"id":7,"command":"ping"}',
            b'{"id":"a","command":"Ping"}',
            b'{"command":"ping"}',
            b'{"id":"a","command":"start","config":{"sampleRate":"fast"}}',
            b'{"id":"a","command":"setConfig","config":[]}',
            # The parser's message quotes where it stopped, inside a character (found by fuzzing); the
            # reply must still be UTF-8, which next_message() decodes strictly.
            b'{"id":3,"command":\xa1stop"}',
            b"tru\xe2\x82\xac",
        ]
        self.ready()
        for line in cases:
            with self.subTest(line=line):
                self.cli.send_raw(line + b"\n")
                reply = self.cli.next_message()
                self.assertEqual(reply["type"], "error")
                self.assertEqual(reply["id"], "unknown")
                self.assertTrue(reply["payload"]["message"].startswith("Failed to parse message: "))
        # The loop goes on after failures.
        self.assertEqual(self.cli.request("ping")["type"], "response")

    def test_sample_rate_out_of_range_is_refused_with_the_request_id(self):
        self.ready()
        for command, rate, shown in [("start", 0, "0"), ("start", 1e9, "1000000000"), ("setConfig", 7999.5, "7999.5"),
                                     ("setConfig", 192001, "192001")]:
            with self.subTest(command=command, rate=rate):
                reply = self.cli.request(command, id="rate-" + shown, config={"sampleRate": rate})
                self.assertEqual(reply, {"id": "rate-" + shown, "type": "error", "payload": {
                    "message": 'Invalid config: "sampleRate" must be from 8000 to 192000 Hz, but is ' + shown}})
        # Nothing started, and a command that ignores the config still answers.
        self.assertFalse(self.cli.request("getStatus")["payload"]["isActive"])
        self.assertEqual(self.cli.request("ping", config={"sampleRate": 0})["payload"]["pong"], True)

    def test_config_null_and_ignored_config(self):
        self.ready()
        self.assertEqual(self.cli.request("ping", config={"enableAGC": False})["payload"]["pong"], True)
        self.assertEqual(self.cli.request("setConfig", config=None)["payload"], {"success": True})
        status = self.cli.request("getStatus")["payload"]
        self.assertEqual(status, {"isActive": False, "microphoneEnabled": True, "systemAudioEnabled": True,
                                  "agcEnabled": True, "vadEnabled": True})

    def test_set_config_changes_status(self):
        self.ready()
        self.cli.request("setConfig", config={"enableSystemAudio": False, "sampleRate": 48000, "enableVAD": None})
        status = self.cli.request("getStatus")["payload"]
        self.assertFalse(status["systemAudioEnabled"])
        self.assertTrue(status["vadEnabled"])

    def test_stop_with_nothing_running(self):
        self.ready()
        reply = self.cli.request("stop", id="s1")
        self.assertEqual(reply["payload"], {"success": True, "outputURLs": {}})
        self.cli.close_input()
        self.assertEqual(self.cli.wait(), 0)
        self.cli.drain(0.2)
        self.assertEqual(self.cli.events("recorded"), [])
        self.assertEqual(self.cli.wait_for_stderr(4), [
            "[VopraAudioCLI] platform: linux (sound server, FFmpeg) with the AT-SPI desktop",
            "[CLI] stopSession(s1): begin",
            "[CLI] stopSession: sending response",
            "[CLI] stopSession(s1): done",
        ])

    def test_burst_is_answered_in_order(self):
        self.ready()
        burst = b"".join(b'{"id":"b%d","command":"%s"}\n' % (i, b"ping" if i % 3 else b"getStatus")
                         for i in range(200))
        self.cli.send_raw(burst)
        ids = [self.cli.next_message()["id"] for _ in range(200)]
        self.assertEqual(ids, ["b%d" % i for i in range(200)])

    def test_framing(self):
        self.ready()
        self.cli.send_raw(b'{"id":"crlf","command":"ping"}\r\n')
        self.assertEqual(self.cli.next_message()["id"], "crlf")
        # Bytes that are not UTF-8 become U+FFFD; the solidus comes back escaped.
        self.cli.send_raw(b'{"id":"a/\xff\xfeb","command":"ping"}\n')
        raw = self.cli.next_raw_line()
        self.assertIn(b'"id":"a\\/\xef\xbf\xbd\xef\xbf\xbdb"', raw)
        self.assertEqual(json.loads(raw)["id"], "a/\ufffd\ufffdb")
        # A last line without a line feed is still answered before the exit.
        self.cli.send_raw(b'{"id":"last","command":"ping"}')
        self.cli.close_input()
        self.assertEqual(self.cli.next_message()["id"], "last")
        self.assertEqual(self.cli.wait(timeout=5), 0)

    def test_end_of_input_and_signals_exit_with_status_zero(self):
        self.ready()
        self.cli.close_input()
        self.assertEqual(self.cli.wait(timeout=5), 0)
        for signal_name in ("terminate", "send_signal_hup", "send_signal_int"):
            with self.subTest(signal=signal_name):
                other = CLI()
                self.addCleanup(other.kill)
                self.assertEqual(other.next_raw_line(), READY)
                if signal_name == "terminate":
                    other.proc.terminate()
                else:
                    import signal
                    other.proc.send_signal(signal.SIGHUP if signal_name.endswith("hup") else signal.SIGINT)
                self.assertEqual(other.wait(timeout=5), 0)


if __name__ == "__main__":
    unittest.main()

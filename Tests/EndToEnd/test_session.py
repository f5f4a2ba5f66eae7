"""Recording sessions through the binary on the private sound server: events, files, crash safety, echo."""

import base64
import os
import re
import signal
import time
import unittest

import numpy

from audio import best_alignment, decode, pcm16, probe, rms
from session_case import SessionCase

MIC_TEXT = "Good morning everyone, this is the weekly planning meeting."
FAR_TEXT = "Thanks, I can hear you well, let us look at the numbers."


class DefaultSessionTests(SessionCase):
    def test_a_session_streams_events_and_records_both_sources(self):
        cli = self.cli()
        started = time.monotonic()
        self.assertEqual(cli.request("start")["payload"], {"success": True})
        self.play(MIC_TEXT, "micfeed")
        cli.drain(1.5)
        self.play(FAR_TEXT, "speakers")
        cli.drain(4.0)
        status = cli.request("getStatus")["payload"]
        self.assertTrue(status["isActive"])
        wall = time.monotonic() - started
        stop = cli.request("stop", id="halt", timeout=30)
        cli.drain(0.5)

        for source in ("microphone", "systemAudio"):
            with self.subTest(source=source):
                events = self.audio_events(cli, source)
                self.assertGreater(len(events), 10)
                total = sum(e["sampleCount"] for e in events)
                self.assertAlmostEqual(total / 16000.0, wall, delta=0.1 * wall + 0.3)
                for event in events[::7]:
                    raw = base64.b64decode(event["data"])
                    self.assertEqual(len(raw), 2 * event["sampleCount"])
                    samples = pcm16(event["data"])
                    self.assertAlmostEqual(event["rms"], rms(samples), delta=2e-4)
                    self.assertAlmostEqual(event["peak"], max((abs(x) for x in samples), default=0.0), delta=2e-4)
                levels = [e for e in cli.events("level") if e["payload"]["data"]["source"] == source]
                self.assertEqual(len(levels), len(events))

        vad = [e["payload"]["data"] for e in cli.events("vad")]
        self.assertTrue(any(v["isSpeech"] for v in vad))
        self.assertTrue(all(0.0 <= v["probability"] <= 1.0 for v in vad))

        # The reply names both files, then one "recorded" event carries the same map.
        urls = stop["payload"]["outputURLs"]
        self.assertEqual(set(urls), {"mic", "sys"})
        recorded = cli.events("recorded")
        self.assertEqual(len(recorded), 1)
        session_id = recorded[0]["payload"]["data"]["sessionId"]
        self.assertRegex(session_id, r"^\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ$")
        self.assertEqual(recorded[0]["payload"]["data"]["outputURLs"], urls)
        for key, source in (("mic", "microphone"), ("sys", "systemAudio")):
            with self.subTest(file=key):
                self.assertEqual(urls[key], os.path.join(self.recordings_folder(),
                                                         "vopra-audio-%s-%s.m4a" % (session_id, key)))
                info = probe(urls[key])
                self.assertEqual((info["codec"], info["rate"], info["channels"]), ("aac", 32000, 1))
                sent = numpy.concatenate([pcm16(e["data"]) for e in self.audio_events(cli, source)])
                self.assertAlmostEqual(info["duration"], len(sent) / 16000.0, delta=0.2)
                written = numpy.asarray(decode(urls[key], 16000))
                lag, correlation = best_alignment(written, sent)
                self.assertGreater(correlation, 0.9, "lag %d" % lag)
                self.assertLess(abs(lag), 1600)


class ConfigurationTests(SessionCase):
    def test_high_quality_rate(self):
        cli = self.cli()
        cli.request("start", config={"sampleRate": 48000, "enableSystemAudio": False})
        self.play(MIC_TEXT, "micfeed")
        cli.drain(2.0)
        urls = cli.request("stop", timeout=30)["payload"]["outputURLs"]
        self.assertEqual(set(urls), {"mic"})
        info = probe(urls["mic"])
        self.assertEqual(info["rate"], 48000)
        total = sum(e["sampleCount"] for e in self.audio_events(cli, "microphone"))
        self.assertAlmostEqual(info["duration"], total / 48000.0, delta=0.2)
        cli.close_input()
        cli.wait(timeout=30)
        self.assertFalse(any("Resampling from" in line for line in cli.stderr_lines))
        self.assertEqual(self.audio_events(cli, "systemAudio"), [])

    def test_without_recording_audio_still_flows(self):
        cli = self.cli()
        cli.request("start", config={"enableAACRecording": False})
        cli.drain(1.5)
        reply = cli.request("stop", timeout=30)
        cli.drain(0.3)
        self.assertEqual(reply["payload"], {"success": True, "outputURLs": {}})
        self.assertEqual(cli.events("recorded"), [])
        self.assertTrue(self.audio_events(cli, "microphone"))
        self.assertFalse(os.path.exists(self.recordings_folder()) and os.listdir(self.recordings_folder()))

    def test_start_twice_and_set_config_during_a_session(self):
        cli = self.cli()
        cli.request("start")
        cli.drain(1.2)  # identifiers have whole seconds
        cli.request("setConfig", config={"enableAGC": False, "enableSystemAudio": False})
        self.assertEqual(cli.request("getStatus")["payload"],
                         {"isActive": True, "microphoneEnabled": True, "systemAudioEnabled": False,
                          "agcEnabled": False, "vadEnabled": True})
        first = sorted(os.listdir(self.recordings_folder()))
        cli.request("start", id="again", timeout=30)
        cli.drain(1.0)
        urls = cli.request("stop", timeout=30)["payload"]["outputURLs"]
        cli.drain(0.3)
        self.assertEqual(set(urls), {"mic"})  # the second session took the new settings
        self.assertNotIn(os.path.basename(urls["mic"]), first)

        # The replaced session's files come in a "recorded" event of their own, under that session's
        # identifier, before the reply to the second start and before any event of the new session.
        recorded = [e["payload"]["data"] for e in cli.events("recorded")]
        self.assertEqual(len(recorded), 2, recorded)
        replaced, last = recorded
        self.assertEqual(last["outputURLs"], urls)
        self.assertNotEqual(replaced["sessionId"], last["sessionId"])
        self.assertEqual(set(replaced["outputURLs"]), {"mic", "sys"})
        self.assertEqual(sorted(os.path.basename(path) for path in replaced["outputURLs"].values()), first)
        for key, path in replaced["outputURLs"].items():
            self.assertEqual(os.path.basename(path), "vopra-audio-%s-%s.m4a" % (replaced["sessionId"], key))
            info = probe(path)
            self.assertEqual(info["codec"], "aac")
            self.assertGreater(info["duration"], 0.8)
        # Only the first session captured system audio: all of it came before the event, which came before
        # the reply to the second start.
        kinds = [(m["payload"]["type"], (m["payload"]["data"] or {}).get("source")) if m.get("type") == "event"
                 else m.get("id") for m in cli.messages]
        at = kinds.index(("recorded", None))
        self.assertLess(at, kinds.index("again"))
        self.assertIn(("audio", "systemAudio"), kinds[:at])
        self.assertNotIn(("audio", "systemAudio"), kinds[at:])


class EndingTests(SessionCase):
    def test_closing_input_finishes_the_recordings(self):
        cli = self.cli()
        cli.request("start")
        self.play(MIC_TEXT, "micfeed")
        cli.drain(2.0)
        cli.close_input()
        self.assertEqual(cli.wait(timeout=30), 0)
        files = sorted(os.listdir(self.recordings_folder()))
        self.assertEqual(len(files), 2)
        for name in files:
            info = probe(os.path.join(self.recordings_folder(), name))
            self.assertEqual(info["codec"], "aac")
            self.assertGreater(info["duration"], 1.0)

    def test_killed_mid_session_leaves_decodable_files(self):
        cli = self.cli()
        cli.request("start")
        self.play(MIC_TEXT, "micfeed")
        cli.drain(3.0)
        sent = sum(e["sampleCount"] for e in self.audio_events(cli, "microphone")) / 16000.0
        cli.proc.send_signal(signal.SIGKILL)
        cli.wait()
        files = [os.path.join(self.recordings_folder(), n) for n in os.listdir(self.recordings_folder())]
        mic = [f for f in files if f.endswith("-mic.m4a")]
        self.assertEqual(len(mic), 1)
        decoded = decode(mic[0], 16000)
        self.assertGreater(len(decoded) / 16000.0, sent - 1.2)


class EchoTests(SessionCase):
    """The speakers are looped into the virtual microphone; echo cancellation must remove what they play."""

    def setUp(self):
        super().setUp()
        self.loop_into_microphone("speakers")

    # The figure needs the canceller to keep up in real time; a sanitizer build runs it several times slower.
    @unittest.skipIf(os.environ.get("VOPRA_SANITIZER"), "echo reduction is measured in the plain build")
    def test_echo_is_removed(self):
        reduction, by_piece = self.echo_reduction(FAR_TEXT, "speakers")
        print("echo reduction: %.1f dB (%s)" % (reduction, by_piece))
        self.assertGreater(reduction, 25.0, by_piece)


if __name__ == "__main__":
    unittest.main()

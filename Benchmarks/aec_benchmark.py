"""Echo-cancellation quality: a session's cleaned microphone against WebRTC's AudioProcessing run offline
(AecOfflineBenchmark, the session's canceller) on the same signals, perfectly aligned.

The scene, at 16 kHz, made with espeak-ng, sox and numpy (fixed seed):
- far end: one voice (en-us) from 1 s to 11 s, played on the "speakers" sink;
- echo: the far end through a small room: a little overdrive for the loudspeaker, reverberation, 150 ms of
  delay and 11 dB of loss (sox: overdrive, reverb, delay, vol);
- near end: another voice (en-gb, female variant) from 7 s to 15 s;
- microphone: echo + near end + white noise at about -60 dBFS, played into "micfeed" (the virtual mic).
So 1-7 s is far end alone, 7-11 s double talk, 11-15 s near end alone (the echo's reverberant tail runs on
for a few hundred milliseconds after 11 s).

Both signals are played from files (paplay, 20 ms latency), the two players started together once the session
runs, with silent players keeping both sinks ticking, so the echo reaches the program about 150 ms after its far
end, give or take the two streams' start and buffering. The session runs with
echo cancellation on and gain control off (the offline run has no gain control); its microphone track is the
samples of its "audio" events, placed on the scene's timeline by cross-correlation with the near end. The
input of both is the microphone signal as made here (the virtual microphone passes it at unity gain).

The offline run gets the same reference and microphone signals sample-aligned, each reference frame before
the microphone frame of the same moment, and is told the true delay (150 ms).

The sound server does not pass the scene on untouched (it resamples both signals to its 48 kHz sinks and
back), and the canceller scores differently on what comes out. So a second session runs without echo
cancellation, and the offline canceller is also run on the two tracks that session captured, frame by frame
from their starts (which lie within a few milliseconds of each other): "offline on captured" is what a
perfectly aligned canceller makes of the signals a session gets.

Figures, the same for all three (in dB, over fixed stretches of the timeline):
- echo reduction: input energy / output energy over 3-7 s (far end alone, after 2 s to converge);
- near-end level: output energy / input energy over 11.7-15 s (near end alone, after the echo's tail);
- double-talk near-end/residual: over 7-11 s, the near end's part of the output is the near-end signal
  through the least-squares FIR filter (33 taps, -16..+16 samples around the aligned position) that best
  predicts the output from it over that stretch (a generalised scale that also takes the high-pass filter's
  shaping); residual = output - that part; the figure is their energy ratio.

Usage (scripts/benchmarks.sh starts a private sound server, unclocked):
    aec_benchmark.py <build dir>
Prints figures; asserts nothing.
"""

import os
import subprocess
import sys
import tempfile
import wave

import numpy

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Tests", "EndToEnd"))
from audio import best_alignment, pcm16  # noqa: E402
from harness import CLI  # noqa: E402

RATE = 16000
CHUNK = RATE // 100
DELAY_MS = 150
FAR_SPAN = (1.0, 11.0)
NEAR_SPAN = (7.0, 15.0)
TOTAL = 16.0
FAR_ONLY = (3.0, 7.0)
DOUBLE_TALK = (7.0, 11.0)
NEAR_ONLY = (11.7, 15.0)
FIR_HALF = 16

FAR_TEXT = ("Good morning everyone, thanks for joining. Let me walk you through the figures for the third quarter. "
            "Revenue grew by twelve percent, mostly in the northern region, and costs stayed flat.")
NEAR_TEXT = ("Sorry to interrupt, could you go back to the slide about the northern region? I think the numbers "
             "for March are missing from the table.")


def read_wav(path):
    with wave.open(path) as file:
        assert file.getsampwidth() == 2 and file.getnchannels() == 1 and file.getframerate() == RATE
        return numpy.frombuffer(file.readframes(file.getnframes()), dtype="<i2").astype(numpy.float64) / 32768.0


def write_wav(path, samples):
    with wave.open(path, "wb") as file:
        file.setnchannels(1)
        file.setsampwidth(2)
        file.setframerate(RATE)
        file.writeframes((numpy.clip(samples, -1, 1) * 32767).astype("<i2").tobytes())


def speech(folder, name, voice, text):
    raw = os.path.join(folder, name + "-raw.wav")
    out = os.path.join(folder, name + ".wav")
    subprocess.run(["espeak-ng", "-v", voice, "-w", raw, text], check=True)
    subprocess.run(["sox", "-R", "--guard", raw, "-r", str(RATE), "-c", "1", "-b", "16", out], check=True)
    return read_wav(out)


def place(samples, span, total):
    """`samples` on a timeline of `total` samples, from span[0] and cut at span[1] (with a 20 ms fade)."""
    line = numpy.zeros(total)
    start, end = int(span[0] * RATE), int(span[1] * RATE)
    piece = samples[: end - start].copy()
    fade = min(len(piece), RATE // 50)
    piece[len(piece) - fade:] *= numpy.linspace(1, 0, fade)
    line[start:start + len(piece)] = piece
    return line


def make_scene(folder):
    total = int(TOTAL * RATE)
    far = place(speech(folder, "far", "en-us", FAR_TEXT), FAR_SPAN, total) * 0.7
    near = place(speech(folder, "near", "en-gb+f3", NEAR_TEXT), NEAR_SPAN, total) * 0.35
    write_wav(os.path.join(folder, "far-line.wav"), far)
    room = os.path.join(folder, "echo.wav")
    subprocess.run(["sox", "-R", os.path.join(folder, "far-line.wav"), room, "overdrive", "4", "10", "reverb", "40", "50",
                    "60", "0", "0", "-4", "remix", "-", "delay", "%.3f" % (DELAY_MS / 1000), "vol", "-11dB",
                    "trim", "0", "%.3f" % TOTAL], check=True)
    echo = read_wav(room)
    echo = numpy.pad(echo, (0, max(0, total - len(echo))))[:total]
    noise = numpy.random.default_rng(14).normal(0, 0.001, total)
    microphone = echo + near + noise
    peak = numpy.max(numpy.abs(microphone))
    if peak > 0.9:  # keep the virtual microphone out of clipping
        scale = 0.9 / peak
        microphone, near, echo = microphone * scale, near * scale, echo * scale
    return far.astype(numpy.float32), microphone.astype(numpy.float32), near, echo


def paplay(path, device):
    return subprocess.Popen(["paplay", "--raw", "--device=" + device, "--format=float32le", "--rate=%d" % RATE,
                             "--channels=1", "--latency-msec=20", path])


def session_output(build, folder, far, microphone, aec=True):
    """The session's processed microphone samples and its system-audio samples, from its "audio" events, over
    the whole run."""
    os.environ["VOPRA_CLI"] = os.path.join(build, "Sources", "VopraAudioCLI", "VopraAudioCLI")
    paths = [os.path.join(folder, name) for name in ("speakers.f32", "micfeed.f32")]
    far.tofile(paths[0])
    microphone.tofile(paths[1])
    # Silent players keep both sinks ticking in 20 ms steps, as a sound card's clock would: an idle unclocked
    # sink notices a new stream late, which would start one talker up to seconds after the other.
    clocks = [subprocess.Popen(["pacat", "--playback", "--raw", "--latency-msec=20", "--device=" + sink, "/dev/zero"])
              for sink in ("speakers", "micfeed")]
    cli = CLI()
    players = []
    try:
        cli.next_message()
        config = {"enableAEC": aec, "enableAGC": False, "enableAACRecording": False, "sampleRate": RATE}
        reply = cli.request("start", timeout=30, config=config)
        if reply.get("type") != "response":
            raise RuntimeError("start failed: %r" % reply)
        cli.drain(3.0)  # an idle unclocked sink takes a while to notice its new reader
        # Players reading files, started together: no pipe can build a backlog in front of one of them.
        players = [paplay(paths[0], "speakers"), paplay(paths[1], "micfeed")]
        while any(player.poll() is None for player in players):
            cli.drain(0.5)
        cli.drain(1.0)
        cli.request("stop", timeout=30)
    finally:
        for player in players + clocks:
            if player.poll() is None:
                player.kill()
            player.wait()
        cli.kill()
    tracks = []
    for source in ("microphone", "systemAudio"):
        events = [e["payload"]["data"] for e in cli.events("audio")
                  if e["payload"]["data"] and e["payload"]["data"]["source"] == source]
        tracks.append(numpy.concatenate([pcm16(e["data"]) for e in events]) if events else numpy.zeros(0))
    return tracks



def offline_output(build, folder, far, microphone, delay_ms=DELAY_MS):
    paths = [os.path.join(folder, name) for name in ("reference.f32", "microphone.f32", "offline.f32")]
    length = min(len(far), len(microphone))
    far[:length].astype(numpy.float32).tofile(paths[0])
    microphone[:length].astype(numpy.float32).tofile(paths[1])
    subprocess.run([os.path.join(build, "Benchmarks", "AecOfflineBenchmark"), *paths, str(delay_ms), str(RATE)],
                   check=True, stdout=sys.stderr)
    return numpy.fromfile(paths[2], dtype=numpy.float32).astype(numpy.float64)


def on_timeline(output, near, total):
    """`output` shifted so that its sample t belongs to scene sample t, by the best cross-correlation with the
    near end; and the correlation found."""
    lag, correlation = best_alignment(output, near)
    if lag >= 0:
        line = output[lag:lag + total]
    else:
        line = numpy.concatenate([numpy.zeros(-lag), output[:total + lag]])
    return numpy.pad(line, (0, total - len(line))), lag, correlation


def slips(track, signal, span, step=0.5, search=0.03):
    """Where `signal` (on the scene's timeline) sits in `track`, second by second over `span`: the lags in ms
    relative to the first piece. A player that ran dry or a stream that dropped audio shows as a jump."""
    start_lag, _ = best_alignment(track, signal)
    reach = int(search * RATE)
    lags = []
    t = span[0]
    while t + step <= span[1]:
        a, b = int(t * RATE), int((t + step) * RATE)
        piece = signal[a:b]
        if numpy.dot(piece, piece) > 0:
            scores = [numpy.dot(track[start_lag + a + k:start_lag + b + k], piece)
                      if start_lag + a + k >= 0 and start_lag + b + k <= len(track) else -numpy.inf
                      for k in range(-reach, reach + 1)]
            lags.append(int(numpy.argmax(scores)) - reach)
        t += step
    return [1000.0 * (lag - lags[0]) / RATE for lag in lags] if lags else []


def describe_slips(lags):
    moved = [lag for lag in lags if abs(lag) > 1000.0 / RATE]  # one sample either way is the resampling's phase
    return "steady" if not moved else "moved by up to %.1f ms in %d of %d pieces" % (
        max(moved, key=abs), len(moved), len(lags))


def stretch(signal, span):
    return signal[int(span[0] * RATE):int(span[1] * RATE)]


def energy_db(numerator, denominator):
    return 10 * numpy.log10(numpy.sum(numpy.square(numerator)) / max(numpy.sum(numpy.square(denominator)), 1e-20))


def near_to_residual(output, near):
    """Over the double talk: the near end's part of the output (near end through the least-squares FIR fit)
    against the rest, in dB."""
    out = stretch(output, DOUBLE_TALK)
    start, end = int(DOUBLE_TALK[0] * RATE), int(DOUBLE_TALK[1] * RATE)
    padded = numpy.pad(near, FIR_HALF)
    columns = numpy.stack([padded[start + FIR_HALF + k:end + FIR_HALF + k] for k in range(-FIR_HALF, FIR_HALF + 1)],
                          axis=1)
    taps, *_ = numpy.linalg.lstsq(columns, out, rcond=None)
    part = columns @ taps
    return energy_db(part, out - part)


def figures(output, microphone, near):
    microphone = microphone.astype(numpy.float64)
    return (energy_db(stretch(microphone, FAR_ONLY), stretch(output, FAR_ONLY)),
            energy_db(stretch(output, NEAR_ONLY), stretch(microphone, NEAR_ONLY)),
            near_to_residual(output, near))


def main():
    build = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="vopra-aec-") as folder:
        far, microphone, near, echo = make_scene(folder)
        total = len(microphone)
        print("scene: %.0f s at %d Hz; far end alone 1-7 s, double talk 7-11 s, near end alone 11-15 s; "
              "echo %d ms late; echo / near end in the double talk %.1f dB"
              % (TOTAL, RATE, DELAY_MS, energy_db(stretch(echo, DOUBLE_TALK), stretch(near, DOUBLE_TALK))))
        # The module itself delays its output a little (its block framing), so the offline output is placed
        # on the timeline the same way as the session's.
        offline, offline_lag, _ = on_timeline(offline_output(build, folder, far, microphone), near, total)
        session_raw, session_system = session_output(build, folder, far, microphone)
        session, lag, correlation = on_timeline(session_raw, near, total)
        print("session microphone track: %.1f s of audio events; scene starts at %.3f s, correlation with the "
              "near end %.2f; offline output %.1f ms late" % (len(session_raw) / RATE, lag / RATE, correlation,
                                                            1000 * offline_lag / RATE))
        captured_mic, captured_system = session_output(build, folder, far, microphone, aec=False)
        # The scene is only what the players got through: a player that ran dry on a busy machine moves its
        # signal against the other's, which the canceller takes for a changed echo path.
        print("far end in the system track: session %s; second session %s; microphone in the second session's "
              "track: %s" % (describe_slips(slips(session_system, far.astype(numpy.float64), FAR_SPAN)),
                             describe_slips(slips(captured_system, far.astype(numpy.float64), FAR_SPAN)),
                             describe_slips(slips(captured_mic, microphone.astype(numpy.float64), (1.0, 15.0)))))
        # Both tracks as captured, so the true delay is only known roughly: the module finds it.
        captured, _, _ = on_timeline(offline_output(build, folder, captured_system, captured_mic, 0), near, total)
        for name, output in (("session", session), ("offline", offline), ("offline on captured", captured)):
            print("aec %s: echo reduction %.1f dB, near-end level %.1f dB, double-talk near-end/residual %.1f dB"
                  % ((name,) + figures(output, microphone, near)))


if __name__ == "__main__":
    main()

"""Echo-cancellation quality, scene by scene: a session's cleaned microphone, and WebRTC's AudioProcessing run
offline (AecOfflineBenchmark, the session's canceller) on the same signals, perfectly aligned, once with the
echo canceller's settings the program uses and once with the module's own defaults.

Each scene, at 16 kHz, is made with espeak-ng, sox and numpy (fixed seeds): a far end from 1 s to 11 s, played
on the "speakers" sink; its echo, the far end through a room (a sox effect chain, or a synthetic decaying
impulse response) with a delay and a loss; a near end, another voice, from 7 s to 15 s; the microphone is
echo + near end + white noise, played into "micfeed" (the virtual mic). So 1-7 s is far end alone, 7-11 s
double talk, 11-15 s near end alone (the echo's reverberant tail runs on for a few hundred milliseconds
after 11 s). The scenes differ in room, delay, voices, speaking rates and levels (SCENES below).

Both signals are played from files (paplay, 20 ms latency), the two players started together once the session
runs, with silent players keeping both sinks ticking, so the echo reaches the program about the scene's delay
after its far end, give or take the two streams' start and buffering. The session runs with
echo cancellation on and gain control off (the offline run has no gain control); its microphone track is the
samples of its "audio" events, placed on the scene's timeline by cross-correlation with the near end. The
input of both is the microphone signal as made here (the virtual microphone passes it at unity gain).

The offline runs get the same reference and microphone signals sample-aligned, each reference frame before
the microphone frame of the same moment, and are told the true delay.

The sound server does not pass the scene on untouched (it resamples both signals to its 48 kHz sinks and
back), and the canceller scores differently on what comes out. So a second session runs without echo
cancellation, and the offline canceller is also run on the two tracks that session captured, frame by frame
from their starts (which lie within a few milliseconds of each other): "offline on captured" is what a
perfectly aligned canceller makes of the signals a session gets.

Figures, the same for all (in dB, over fixed stretches of the timeline):
- echo reduction: input energy / output energy over 3-7 s (far end alone, after 2 s to converge);
- near-end level: output energy / input energy over 11.7-15 s (near end alone, after the echo's tail);
- double-talk near-end/residual: over 7-11 s, the near end's part of the output is the near-end signal
  through the least-squares FIR filter (33 taps, -16..+16 samples around the aligned position) that best
  predicts the output from it over that stretch (a generalised scale that also takes the high-pass filter's
  shaping); residual = output - that part; the figure is their energy ratio.
And AudioProcessing's CPU time on the first scene with either setting, offline, best of several rounds.

Usage (scripts/benchmarks.sh starts a private sound server, unclocked):
    aec_benchmark.py <build dir> [--offline]
--offline leaves the sessions out. Prints figures; asserts nothing.
"""

import os
import re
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
FAR_SPAN = (1.0, 11.0)
NEAR_SPAN = (7.0, 15.0)
TOTAL = 16.0
FAR_ONLY = (3.0, 7.0)
DOUBLE_TALK = (7.0, 11.0)
NEAR_ONLY = (11.7, 15.0)
FIR_HALF = 16
CPU_ROUNDS = 5


class Talker:
    """`text` spoken by the espeak-ng `voice` at `speed` words per minute, scaled by `gain`."""

    def __init__(self, voice, speed, gain, text):
        self.voice, self.speed, self.gain, self.text = voice, speed, gain, text


class Scene:
    """A far end, its echo through `room` (a sox effect chain, or an impulse-response function of the rate)
    `delay_ms` late and `echo_db` down, a near end and white noise at `noise` rms."""

    def __init__(self, name, far, near, room, delay_ms, echo_db, noise, seed):
        self.name, self.far, self.near, self.room = name, far, near, room
        self.delay_ms, self.echo_db, self.noise, self.seed = delay_ms, echo_db, noise, seed

    def describe(self):
        room = "sox " + " ".join(self.room) if isinstance(self.room, list) else self.room.__doc__
        return ("far end %s at %d wpm, near end %s at %d wpm; room: %s; echo %d ms late, %d dB down"
                % (self.far.voice, self.far.speed, self.near.voice, self.near.speed, room, self.delay_ms,
                   -self.echo_db))


def decaying_room(seconds, drr_db, seed):
    """A synthetic room: a direct path, two early reflections, and white noise decaying by 60 dB in `seconds`,
    `drr_db` below them in energy."""
    def response(rate):
        n = int(seconds * rate)
        t = numpy.arange(n) / rate
        tail = numpy.random.default_rng(seed).normal(0, 1, n) * numpy.power(10.0, -3.0 * t / seconds)
        early = numpy.zeros(n)
        early[0], early[int(0.007 * rate)], early[int(0.018 * rate)] = 1.0, 0.5, -0.3
        tail *= numpy.sqrt(numpy.sum(early ** 2) / numpy.sum(tail ** 2) * 10 ** (-drr_db / 10))
        return early + tail
    response.__doc__ = ("synthetic, a direct path and two reflections, %.0f dB above a tail that decays by 60 dB in "
                        "%.2f s" % (drr_db, seconds))
    return response


SCENES = [
    Scene("small room",
          Talker("en-us", 175, 0.7, "Good morning everyone, thanks for joining. Let me walk you through the figures "
                 "for the third quarter. Revenue grew by twelve percent, mostly in the northern region, and costs "
                 "stayed flat."),
          Talker("en-gb+f3", 175, 0.35, "Sorry to interrupt, could you go back to the slide about the northern "
                 "region? I think the numbers for March are missing from the table."),
          ["overdrive", "4", "10", "reverb", "40", "50", "60", "0", "0", "-4", "remix", "-"], 150, -11, 0.001, 14),
    # A louder echo in a livelier room, a shorter delay, a faster far end and a slower, quieter near end.
    Scene("meeting room",
          Talker("en-gb-x-rp+m3", 200, 0.6, "The new release goes out on Thursday. Before that we need the "
                 "translations, the last round of testing on the older phones, and a decision about the price in "
                 "the shops."),
          Talker("en-us+f2", 150, 0.3, "Wait, which phones do you mean? We stopped testing the old ones in "
                 "September, and nobody told the shops about that."),
          decaying_room(0.35, 8, 5), 60, -6, 0.002, 15),
    # Made after a first choice of the canceller's settings, to check they were not fitted to the two above
    # (they were: this scene's distortion passed for a talker); the settings were chosen again with it: a
    # small, harsh loudspeaker (no bass, more distortion) in a livelier room, a long delay, other voices, a
    # louder near end and more noise.
    Scene("laptop in a kitchen",
          Talker("en-gb-scotland", 160, 0.8, "I have booked the room for the workshop on the fourteenth, but the "
                 "caterer wants the final numbers by Monday, so please reply to the invitation this week."),
          Talker("en-029+m2", 185, 0.45, "Can we move it to the afternoon? Half of my team is travelling that "
                 "morning and they will not be back before lunch."),
          ["highpass", "250", "overdrive", "8", "10", "reverb", "70", "20", "90", "0", "5", "-6", "remix", "-"], 230,
          -8, 0.003, 16),
    # Made after the second choice, which lost 8.7 dB of echo reduction here with the far end alone: desk
    # speakers in a home office, a loud echo with a longer tail, other voices. The third choice used it.
    Scene("home office",
          Talker("en-us+f4", 170, 0.6, "So the plan is to keep the old servers running until the end of the "
                 "month, move the databases first, and switch the traffic over one region at a time."),
          Talker("en-gb-x-gbclan", 165, 0.4, "That sounds fine, but who is going to watch the error rates over "
                 "the weekend while the first region moves?"),
          decaying_room(0.5, 5, 7), 100, -4, 0.0015, 17),
    # Made after the third choice, and not used for it: a soundbar with boosted bass across a living room, a
    # short delay, a quiet near end, other voices. (The near-end trigger was slowed afterwards for the
    # end-to-end echo test, with this scene's figures in view.)
    Scene("living room",
          Talker("en-gb-x-gbcwmd", 190, 0.7, "Right, the last item is the budget for next year. We have asked "
                 "every team for their numbers, and most of them came back higher than we hoped."),
          Talker("en-us+m3", 140, 0.25, "Ours is higher because of the new hires. I can send you the details "
                 "after the call if that helps."),
          ["bass", "+6", "reverb", "50", "60", "100", "50", "20", "-3", "remix", "-"], 40, -10, 0.0008, 18),
    # The next two were made after the fifth choice (the near-end state's longer hold and quicker gain rise),
    # which used the five above, and only check it. A speakerphone in a hall: a long tail close under the
    # direct sound, a long delay, a loud near end.
    Scene("hall speakerphone",
          Talker("en-us-nyc", 180, 0.65, "Thanks for waiting. The board approved the new office plan last night, so "
                 "the move starts in April and the old building closes at the end of June."),
          Talker("en-gb+m4", 160, 0.5, "Do we already know where the lab equipment goes? Some of it cannot be "
                 "moved without the supplier being there."),
          decaying_room(0.8, 3, 21), 180, -7, 0.0025, 22),
    # A car's hands-free kit: a narrow loudspeaker whose limiter squeezes the far end (sox compand), a small
    # dead cabin, a middle delay, a quiet far end and a fast near end.
    Scene("car hands-free",
          Talker("en-029+f3", 165, 0.45, "I am about ten minutes away, the traffic on the bridge was worse than "
                 "the map said. Start without me and I will join the second half."),
          Talker("en-gb-scotland+m5", 200, 0.4, "No problem, we will begin with the budget, and keep the hiring "
                 "question for when you are here."),
          ["highpass", "180", "lowpass", "3500", "compand", "0.01,0.15", "-60,-60,-30,-12,0,-4", "-2", "reverb", "15",
           "30", "20", "0", "0", "-1", "remix", "-"], 120, -9, 0.004, 23),
    # The next two were made after the sixth choice, which used the seven above, and only check it. A ceiling
    # loudspeaker in a conference room: presence boost, a big room, a loud echo, a middle delay.
    Scene("ceiling speaker",
          Talker("en-gb-x-rp+f2", 170, 0.6, "Before we close, a reminder that the security training is due by "
                 "Friday. It takes about twenty minutes and you can do it from home."),
          Talker("en-gb-x-gbclan+f1", 175, 0.4, "Is that the same course as last year, or a new one? I finished "
                 "something like it in the spring."),
          ["equalizer", "2500", "1q", "+4", "reverb", "60", "40", "80", "20", "10", "-2", "remix", "-"], 90, -5,
          0.0015, 24),
    # Headphones left on a desk beside the microphone, through a wireless link: a faint, short echo, a very
    # long delay, a quiet talker.
    Scene("wireless headset on a desk",
          Talker("en-us+m5", 190, 0.7, "We looked at the numbers again this morning, and the second supplier is "
                 "still cheaper, even with the longer delivery times."),
          Talker("en-gb-scotland+f4", 150, 0.3, "Cheaper on paper, yes. But last time they missed two deadlines and "
                 "we paid for the rush orders."),
          decaying_room(0.25, 10, 25), 300, -12, 0.001, 26),
    # The next two were made after the seventh choice, which used the nine above, and only check it. A
    # monitor's speakers in an open-plan office: treble cut, a wide diffuse room, more noise.
    Scene("open-plan office",
          Talker("en-us-nyc+f5", 185, 0.6, "The client moved the review to Wednesday, so we have two more days for "
                 "the drawings, but they also want the cost estimate with it."),
          Talker("en-gb-x-gbcwmd+m6", 170, 0.45, "Then I need the supplier quotes by tomorrow night. Can someone "
                 "chase the two that have not answered yet?"),
          ["lowpass", "5000", "reverb", "35", "70", "90", "30", "8", "-4", "remix", "-"], 60, -8, 0.003, 27),
    # A tablet propped on a kitchen table: a hard room with a long tail, a long delay, the two talkers at
    # nearly the same level.
    Scene("tablet in a kitchen",
          Talker("en-029+m6", 170, 0.5, "Grandma says the train gets in at six, so someone has to leave by half "
                 "past five, and please take the big car because of the bags."),
          Talker("en-gb-x-rp+f5", 160, 0.55, "I can go, but I will be late if the meeting runs over again. Can "
                 "you ask her to wait in the cafe by the station?"),
          decaying_room(0.6, 6, 28), 200, -6, 0.002, 29),
]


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


def speech(folder, name, talker):
    raw = os.path.join(folder, name + "-raw.wav")
    out = os.path.join(folder, name + ".wav")
    subprocess.run(["espeak-ng", "-v", talker.voice, "-s", str(talker.speed), "-w", raw, talker.text], check=True)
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


def convolve(signal, response):
    n = len(signal) + len(response) - 1
    size = 1 << (n - 1).bit_length()
    return numpy.fft.irfft(numpy.fft.rfft(signal, size) * numpy.fft.rfft(response, size), size)[:len(signal)]


def make_scene(folder, scene):
    total = int(TOTAL * RATE)
    far = place(speech(folder, "far", scene.far), FAR_SPAN, total) * scene.far.gain
    near = place(speech(folder, "near", scene.near), NEAR_SPAN, total) * scene.near.gain
    delay = int(scene.delay_ms * RATE / 1000)
    if isinstance(scene.room, list):
        write_wav(os.path.join(folder, "far-line.wav"), far)
        room = os.path.join(folder, "echo.wav")
        subprocess.run(["sox", "-R", os.path.join(folder, "far-line.wav"), room, *scene.room, "delay",
                        "%.3f" % (scene.delay_ms / 1000), "vol", "%ddB" % scene.echo_db, "trim", "0", "%.3f" % TOTAL],
                       check=True)
        echo = read_wav(room)
        echo = numpy.pad(echo, (0, max(0, total - len(echo))))[:total]
    else:
        echo = numpy.concatenate([numpy.zeros(delay), convolve(far, scene.room(RATE))])[:total]
        echo *= 10 ** (scene.echo_db / 20)
    noise = numpy.random.default_rng(scene.seed).normal(0, scene.noise, total)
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


def offline_output(build, folder, far, microphone, delay_ms, defaults=False, rounds=1):
    """The offline canceller's output, and its CPU seconds for the whole signal (the best of `rounds`)."""
    paths = [os.path.join(folder, name) for name in ("reference.f32", "microphone.f32", "offline.f32")]
    length = min(len(far), len(microphone))
    far[:length].astype(numpy.float32).tofile(paths[0])
    microphone[:length].astype(numpy.float32).tofile(paths[1])
    options = ["--rounds", str(rounds)] + (["--module-defaults"] if defaults else [])
    out = subprocess.run([os.path.join(build, "Benchmarks", "AecOfflineBenchmark"), *options, *paths, str(delay_ms),
                          str(RATE)], check=True, capture_output=True, text=True).stdout
    print(out, end="", file=sys.stderr)
    cpu = float(re.search(r"CPU ([\d.]+) s", out).group(1))
    return numpy.fromfile(paths[2], dtype=numpy.float32).astype(numpy.float64), cpu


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


def offline_figures(build, folder, far, microphone, near, delay_ms):
    """Figures of the offline canceller with the module's defaults and with ours, on the same signals."""
    total = len(microphone)
    result = {}
    for name, defaults in (("defaults", True), ("ours", False)):
        # The module itself delays its output a little (its block framing), so the offline output is placed
        # on the timeline the same way as the session's.
        output, _ = offline_output(build, folder, far, microphone, delay_ms, defaults)
        result[name] = figures(on_timeline(output, near, total)[0], microphone, near)
    return result


def line(name, values):
    return ("aec %s: echo reduction %.1f dB, near-end level %.1f dB, double-talk near-end/residual %.1f dB"
            % ((name,) + tuple(values)))


def measure_scene(build, folder, scene, sessions):
    """Prints the scene's figures; returns {run name: figures}."""
    far, microphone, near, echo = make_scene(folder, scene)
    total = len(microphone)
    print("scene %s: %s; echo / near end in the double talk %.1f dB"
          % (scene.name, scene.describe(), energy_db(stretch(echo, DOUBLE_TALK), stretch(near, DOUBLE_TALK))))
    measured = {}
    for setting, values in offline_figures(build, folder, far, microphone, near, scene.delay_ms).items():
        measured["offline " + setting] = values
    if sessions:
        session_raw, session_system = session_output(build, folder, far, microphone)
        session, lag, correlation = on_timeline(session_raw, near, total)
        print("session microphone track: %.1f s of audio events; scene starts at %.3f s, correlation with the "
              "near end %.2f" % (len(session_raw) / RATE, lag / RATE, correlation))
        measured["session"] = figures(session, microphone, near)
        captured_mic, captured_system = session_output(build, folder, far, microphone, aec=False)
        # The scene is only what the players got through: a player that ran dry on a busy machine moves its
        # signal against the other's, which the canceller takes for a changed echo path.
        print("far end in the system track: session %s; second session %s; microphone in the second session's "
              "track: %s" % (describe_slips(slips(session_system, far.astype(numpy.float64), FAR_SPAN)),
                             describe_slips(slips(captured_system, far.astype(numpy.float64), FAR_SPAN)),
                             describe_slips(slips(captured_mic, microphone.astype(numpy.float64), (1.0, 15.0)))))
        # Both tracks as captured, so the true delay is only known roughly: the module finds it.
        for setting, values in offline_figures(build, folder, captured_system, captured_mic, near, 0).items():
            measured["offline on captured " + setting] = values
    for name, values in measured.items():
        print(line(scene.name + " " + name, values))
    return measured


def cpu_figures(build, folder, scene):
    """AudioProcessing's CPU seconds on `scene` with the module's defaults and with ours, the best of
    CPU_ROUNDS each, the two settings taking turns so that a change in the machine's load hits both."""
    far, microphone, _, _ = make_scene(folder, scene)
    best = {"defaults": float("inf"), "ours": float("inf")}
    for _ in range(CPU_ROUNDS):
        for name in best:
            _, cpu = offline_output(build, folder, far, microphone, scene.delay_ms, name == "defaults", 3)
            best[name] = min(best[name], cpu)
    return best


def main():
    build = sys.argv[1]
    sessions = "--offline" not in sys.argv[2:]
    results = {}
    for scene in SCENES:
        with tempfile.TemporaryDirectory(prefix="vopra-aec-") as folder:
            results[scene.name] = measure_scene(build, folder, scene, sessions)
    with tempfile.TemporaryDirectory(prefix="vopra-aec-") as folder:
        cpu = cpu_figures(build, folder, SCENES[0])
    print("AudioProcessing CPU offline on the %s scene (%.0f s of audio, best of %d): module defaults %.3f s, "
          "ours %.3f s; ours / defaults %.3f" % (SCENES[0].name, TOTAL, CPU_ROUNDS, cpu["defaults"], cpu["ours"],
                                                 cpu["ours"] / cpu["defaults"]))

    # Per scene, ours against the module's defaults offline on aligned signals, and the session.
    print("\n| scene | figure | defaults | ours | ours - defaults | session |")
    print("|---|---|---|---|---|---|")
    for name, measured in results.items():
        for index, label in enumerate(("echo reduction, far end alone", "near-end level change, near end alone",
                                       "near-end / residual, double talk")):
            defaults, ours = measured["offline defaults"][index], measured["offline ours"][index]
            session = "%.1f" % measured["session"][index] if "session" in measured else ""
            print("| %s | %s | %.1f | %.1f | %+.1f | %s |" % (name, label, defaults, ours, ours - defaults, session))


if __name__ == "__main__":
    main()

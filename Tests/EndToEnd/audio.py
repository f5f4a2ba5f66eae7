"""Sound for end-to-end tests: speech from espeak-ng played into the private sound server, and helpers
that decode what the program sent and wrote."""

import array
import atexit
import base64
import json
import math
import os
import shutil
import signal
import subprocess
import tempfile

import numpy

_speech_cache = {}
_speech_folder = None


def _folder():
    """One folder for this process's speech files, removed when it exits."""
    global _speech_folder
    if _speech_folder is None:
        _speech_folder = tempfile.mkdtemp(prefix="vopra-speech-")
        atexit.register(shutil.rmtree, _speech_folder, True)
    return _speech_folder


def speech_file(text, rate=48000):
    """A WAV of `text` spoken by espeak-ng at `rate` Hz, mono."""
    key = (text, rate)
    if key not in _speech_cache:
        folder = tempfile.mkdtemp(dir=_folder())
        raw = os.path.join(folder, "raw.wav")
        out = os.path.join(folder, "speech.wav")
        subprocess.run(["espeak-ng", "-w", raw, text], check=True)
        # espeak-ng speaks up to full scale and resampling overshoots it: the guard lowers the gain just enough.
        subprocess.run(["sox", "--guard", raw, "-r", str(rate), "-c", "1", out], check=True)
        _speech_cache[key] = out
    return _speech_cache[key]


def play(path, device, env=None):
    """Starts paplay of `path` on the sink `device` (of the server in `env`, if given); returns the process."""
    return subprocess.Popen(["paplay", "--device=" + device, path], env=env)


def play_over_and_over(path, device, env=None):
    """Plays `path` on `device` again and again until its process group is killed; returns the loop's process,
    which leads that group."""
    return subprocess.Popen(["sh", "-c", 'while :; do paplay --device="$1" "$2"; done', "loop", device, path],
                            env=env, start_new_session=True)


def stop_playing(player):
    """Ends a `play_over_and_over` loop and the paplay it runs."""
    if player.poll() is None:
        os.killpg(player.pid, signal.SIGKILL)
    player.wait()


def pcm16(data_b64):
    """The samples of an "audio" event's data, as floats."""
    raw = base64.b64decode(data_b64)
    values = array.array("h")
    values.frombytes(raw)
    return [v / 32767.0 for v in values]


def probe(path):
    """codec, sample rate, channels and duration of a recording, per ffprobe."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                          "stream=codec_name,sample_rate,channels:format=duration", "-of", "json", path],
                         check=True, capture_output=True, text=True).stdout
    info = json.loads(out)
    stream = info["streams"][0]
    return {"codec": stream["codec_name"], "rate": int(stream["sample_rate"]), "channels": int(stream["channels"]),
            "duration": float(info["format"]["duration"])}


def decode(path, rate):
    """The recording decoded to mono floats at `rate` Hz."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "s16le", "-ac", "1", "-ar", str(rate), "-"],
                         check=True, capture_output=True).stdout
    values = array.array("h")
    values.frombytes(raw[: len(raw) // 2 * 2])
    return [v / 32767.0 for v in values]


def rms(samples):
    samples = numpy.asarray(samples, dtype=float)
    return float(numpy.sqrt(numpy.mean(samples * samples))) if len(samples) else 0.0


def best_alignment(a, b):
    """The lag of `b` against `a` with the highest normalised cross-correlation, and that correlation
    (over the part where both overlap)."""
    a = numpy.asarray(a, dtype=float)
    b = numpy.asarray(b, dtype=float)
    n = 1 << int(math.ceil(math.log2(len(a) + len(b))))
    spectrum = numpy.fft.rfft(a, n) * numpy.conj(numpy.fft.rfft(b, n))
    full = numpy.fft.irfft(spectrum, n)
    lags = numpy.concatenate([numpy.arange(0, len(a)), numpy.arange(-len(b) + 1, 0)])
    values = numpy.concatenate([full[: len(a)], full[n - len(b) + 1:]])
    lag = int(lags[int(numpy.argmax(values))])
    x, y = (a[lag:], b) if lag >= 0 else (a, b[-lag:])
    m = min(len(x), len(y))
    x, y = x[:m], y[:m]
    denominator = math.sqrt(float(numpy.dot(x, x)) * float(numpy.dot(y, y)))
    return lag, (float(numpy.dot(x, y)) / denominator if denominator > 0 else 0.0)

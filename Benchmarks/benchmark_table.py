"""Runs every benchmark and writes docs/FIGURES.md whole, from this one run: the table of figures beside their
goals, how each group of rows is measured, and the run's date, commit, machine and load. Each program's own
output goes to stderr as it comes, for the record.

Usage (from scripts/benchmarks.sh, which builds, starts a private sound server and puts the file in place):
    benchmark_table.py <build dir> [session seconds] [voice-chain minutes] > FIGURES.md
"""

import datetime
import os
import platform
import re
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# How each group of rows is measured, in the order the groups appear in the table.
HOW = {
    "voice chain": """`Benchmarks/VoiceChainBenchmark [minutes]` runs the microphone chain (echo cancellation against a
reference, gain control, extended voice detection) over looped test speech in 20 ms buffers and prints
seconds of audio per second of CPU (all threads, best of 3), for WebRTC's AudioProcessing alone, the whole
chain, and the gain control with voice detection alone. At 48 kHz the detectors still use 512-sample frames
(their presets are sized at 16 kHz), so they score three times as many frames per second of audio.""",
    "platform": """`Benchmarks/PlatformBenchmark` times FFmpeg's native AAC encoder (the recorder uses the fast
coder) at 64 kbit/s mono on the test fixtures' speech, including the final rewrite of the file, and the
sample-rate converters in 20 ms pieces: soxr for the recorders, and the captures' least-delay converter (a
short linear-phase decimator for whole-number steps down, about 1.4 ms of delay; soxr's minimum phase
otherwise). Seconds of audio per CPU second.""",
    "session start": """`Benchmarks/SessionStartBenchmark` starts both sources on a fresh platform while something plays on both
feeds, and counts the sound-server round trips waited for until both deliver, and apart from them the requests
sent without waiting (the other sinks' monitor streams). On this unclocked server the first reader waits
about two seconds for its first audio; the test servers' clocked sinks answer at once.""",
    "protocol": """`Benchmarks/ProtocolBenchmark` encodes "audio" events of 320 samples (one 20 ms buffer at 16 kHz) with the
program's own protocol code, then writes them through the line writer to /dev/null.""",
    "session": """`Benchmarks/session_benchmark.py` (also `scripts/benchmark-session.sh [seconds]`) runs a session
with both sources at 16 kHz (echo cancellation, gain control, voice detection, both recordings) while test
speech plays, and reads the program's CPU time per thread, its context switches and its resident memory from
/proc. Beside it: what two plain `pacat` clients spend recording the same two sources, the standalone cost of
the session's parts (AudioProcessing and two AAC encoders on the same speech, back to back), their floor (the
parts plus the plain clients), and the same parts paced a buffer every 20 ms (`PacedFloorBenchmark`), as the
session meets them. The server lets idle sinks suspend, as a desktop's does.""",
    "sinks": """`Benchmarks/sinks_benchmark.py` runs sessions with speech on one, two and three sinks (the other
sinks' monitor streams are mixed into the system track), and measures what one idle sink's stream adds to
the session and to the sound server, on a server that never suspends it and on one that suspends idle sinks
after a second.""",
    "latency": """`Benchmarks/latency_benchmark.py` plays clicks (2 ms at full scale after silence) into the virtual
microphone while a default session runs. A reference recorder (parecord, 5 ms fragments) on the same source
timestamps when the server had each click, give or take its own 0-6 ms; the program's event is timed when the
host reads its line. The delay in the samples is one 20 ms capture fragment, the echo canceller's one frame
(10 ms) and AudioProcessing's own framing; the handling is the rest.""",
    "echo cancellation": """`Benchmarks/aec_benchmark.py` makes each scene at 16 kHz with espeak-ng, sox and numpy (fixed seeds):
a far end played on the speakers, its echo through a room with a delay and a loss, a near end in another
voice, and noise; the far end alone, then double talk, then the near end alone. A session (echo cancellation
on, gain control off) gets the scene through the sound server; `AecOfflineBenchmark` runs the same canceller
on the two signals sample-aligned and told the true delay, with the program's settings ("ours") and the
module's defaults; "offline on captured" runs it on the two tracks a second session without echo
cancellation captured. Figures in dB: echo reduction with the far end alone (input / output energy), the
near end's level change with it alone, and near end / residual in double talk. The tracks row says whether
the players kept both signals in step during the sessions (a player that runs dry on a busy machine moves
one against the other, which the canceller takes for a changed echo path). The CPU row is AudioProcessing's
offline on the first scene, best of several rounds, the two settings taking turns.""",
}


def run(command, cwd=None):
    print("$ " + " ".join(command), file=sys.stderr, flush=True)
    out = subprocess.run(command, check=True, capture_output=True, text=True, cwd=cwd).stdout
    print(out, file=sys.stderr, flush=True)
    return out


def run_program(build, name, *arguments):
    """A benchmark program, run from the folder it was built in: the fixtures are found relative to their
    sources' paths, which a compiler cache may have made relative to the build folder."""
    folder = os.path.join(build, "Benchmarks")
    return run([os.path.join(folder, name), *arguments], cwd=folder)


def find(pattern, text, what):
    match = re.search(pattern, text)
    if not match:
        raise RuntimeError("no %s in the output above" % what)
    return match.groups()


def load():
    return " / ".join(open("/proc/loadavg").read().split()[:3])


def commit():
    def git(*arguments):
        return subprocess.run(["git", "-C", ROOT, *arguments], capture_output=True, text=True).stdout.strip()
    head = git("rev-parse", "--short=12", "HEAD") or "unknown"
    # Changes to the build's inputs, not to this file or other docs, make the figures a working tree's.
    dirty = git("status", "--porcelain", "--", ".", ":!docs", ":!README.md")
    return head + (" with uncommitted changes" if dirty else "")


def machine():
    with open("/proc/cpuinfo") as info:
        model = next((line.split(":", 1)[1].strip() for line in info if line.startswith("model name")), "unknown")
    return "%s, %d cores visible, Linux %s" % (model, os.cpu_count(), platform.release())


def voice_chain(build, minutes, rows):
    chain = run_program(build, "VoiceChainBenchmark", minutes)
    for rate in ("16000", "48000"):
        module, whole, ratio, detectors = find(
            rate + r" Hz\s+AudioProcessing alone:\s+([\d.]+)x\s+chain:\s+([\d.]+)x \(([\d.]+) of the module alone\)"
            r"\s+gain control \+ voice detection:\s+([\d.]+)x", chain, "voice chain figures at %s Hz" % rate)
        rows.append(("voice chain", "voice chain at %s Hz: AudioProcessing alone / whole chain (s of audio per CPU s)"
                     % rate, "%.0f× / %.0f×" % (float(module), float(whole)), ""))
        rows.append(("voice chain", "voice chain at %s Hz: whole chain / module alone (speed)" % rate, ratio, ""))
        rows.append(("voice chain", "gain control + voice detection at %s Hz" % rate, "%.0f×" % float(detectors), ""))


def platform_parts(build, rows):
    out = run_program(build, "PlatformBenchmark")
    for coder in ("twoloop", "fast"):
        for rate in ("32000", "48000"):
            (speed,) = find(r"encoder %s\s+%s Hz mono 64 kbit/s:\s+([\d.]+) s of audio" % (coder, rate), out,
                            "encoder figure")
            rows.append(("platform", "AAC encoder (%s coder), %s Hz mono, with the file's final rewrite" % (coder, rate),
                         "%.0f× real time" % float(speed), ""))
    for source, target in (("16000", "32000"), ("48000", "16000"), ("44100", "48000")):
        (speed,) = find(r"converter\s+%s ->\s+%s Hz, 20 ms pieces:\s+([\d.]+) s of audio" % (source, target), out,
                        "converter figure")
        rows.append(("platform", "sample-rate converter %s → %s Hz in 20 ms pieces" % (source, target),
                     "%.0f× real time" % float(speed), ""))
    for source in ("48000", "44100"):
        (speed,) = find(r"converter\s+%s ->\s+16000 Hz, 20 ms pieces, least delay:\s+([\d.]+) s of audio" % source,
                        out, "converter figure")
        rows.append(("platform", "capture converter (least delay) %s → 16000 Hz in 20 ms pieces" % source,
                     "%.0f× real time" % float(speed), ""))


def session_start(build, rows):
    # Something plays on both feeds, so that an unclocked idle sink does not hold back the first audio.
    players = [subprocess.Popen(["sh", "-c", "sox -q -n -r 48000 -c 2 -t wav - synth 12 sine 440 vol 0.1 | "
                                             "paplay -d %s" % sink], start_new_session=True) for sink in ("speakers", "micfeed")]
    try:
        out = run_program(build, "SessionStartBenchmark")
    finally:
        for player in players:
            os.killpg(player.pid, signal.SIGKILL)
            player.wait()
    trips, background, first = find(r"session start: (\d+) sound-server round trips \(\+(\d+) requests not waited "
                                    r"for\), both sources delivering after (\d+) ms", out, "session start figures")
    rows.append(("session start", "session start (both sources, fresh platform): sound-server round trips (+ requests "
                 "not waited for) / first audio of both", "%s (+%s) / %s ms" % (trips, background, first),
                 "≤ 8 round trips"))


def protocol(build, rows):
    out = run_program(build, "ProtocolBenchmark")
    encoded, written = find(r"encoded (\d+) per second .*written to /dev/null (\d+) per second", out, "protocol figures")
    rows.append(("protocol", "\"audio\" events of 320 samples encoded (samples to JSON line)",
                 "%s / s" % f"{int(encoded):,}", "≥ 50,000 / s"))
    rows.append(("protocol", "… and written through the line writer to /dev/null", "%s / s" % f"{int(written):,}", ""))


def session(build, seconds, rows):
    out = run([sys.executable, os.path.join(HERE, "session_benchmark.py"), build, seconds])
    group = "session"
    wall, = find(r"session: (\d+) s", out, "session length")
    cpu, = find(r"VopraAudioCLI CPU: [\d.]+ s = ([\d.]+)% of one core", out, "session CPU")
    rss = find(r"RSS: ([\d.]+) MiB after 5 s, [\d.]+ MiB after the first minute, ([\d.]+) MiB at the end; "
               r"peak ([\d.]+) MiB", out, "session memory")
    rows.append((group, "session CPU (%s s, both sources at 16 kHz, AEC + AGC + VAD, two recordings)" % wall,
                 "%s %% of one core" % cpu, "≤ 3 %"))
    client, rest = find(r"sound-server client thread: ([\d.]+)%, the processing pool and the rest: ([\d.]+)%", out,
                        "session CPU split")
    rows.append((group, "… the sound-server client thread / processing, recording and events",
                 "%s %% / %s %%" % (client, rest), ""))
    (plain,) = find(r"two plain clients \(pacat\) recording the same two sources: ([\d.]+)%", out,
                    "plain client figure")
    rows.append((group, "two plain pacat clients recording the same two sources", "%s %% of one core" % plain, ""))
    parts = re.search(r"session / parts: ([\d.]+)", out)
    if parts:
        rows.append((group, "session CPU / AudioProcessing + two AAC encoders alone", parts.group(1), ""))
    floor = re.search(r"floor: the parts \+ the two plain clients = ([\d.]+)% of one core; session / floor: ([\d.]+)", out)
    if floor:
        rows.append((group, "session CPU / its floor (AudioProcessing + two AAC encoders + the two plain clients)",
                     "%s (floor %s %% of one core)" % (floor.group(2), floor.group(1)), "≤ 1.25"))
    paced = re.search(r"the parts paced at 20 ms \(beside the plain clients\): ([\d.]+)% of one core; paced floor "
                      r"([\d.]+)%; session / paced floor: ([\d.]+)", out)
    if paced:
        rows.append((group, "… the same parts run a buffer every 20 ms (PacedFloorBenchmark): session / that floor",
                     "%s (parts %s %%, floor %s %% of one core)" % (paced.group(3), paced.group(1), paced.group(2)), ""))
    switches = re.search(r"context switches per second \(voluntary \+ involuntary\): VopraAudioCLI (\d+) \+ (\d+) = "
                         r"(\d+) \(all threads\), the two plain clients (\d+) \+ (\d+) = (\d+)", out)
    if switches:
        voluntary, involuntary, total, _, _, plain_total = switches.groups()
        rows.append((group, "context switches per second of the session (voluntary + involuntary) / the two plain "
                     "clients", "%s (%s + %s) / %s" % (total, voluntary, involuntary, plain_total),
                     "≤ plain + 150 (%d)" % (int(plain_total) + 150)))
    rows.append((group, "session resident memory: after 5 s → end (peak)", "%s → %s MiB (%s)" % rss, "flat"))


def sinks(build, seconds, rows):
    out = run([sys.executable, os.path.join(HERE, "sinks_benchmark.py"), build, seconds])
    one, two, three = (float(x) for x in find(r"speech on 1 / 2 / 3 sinks: ([\d.]+)% / ([\d.]+)% / ([\d.]+)%", out,
                                              "per-sink figures"))
    rows.append(("sinks", "session CPU with speech on 1 / 2 / 3 sinks",
                 "%.2f / %.2f / %.2f %% (%+.2f, %+.2f)" % (one, two, three, two - one, three - two), ""))
    client = find(r"client thread with speech on 1 / 2 / 3 sinks: ([\d.]+)% / ([\d.]+)% / ([\d.]+)%", out,
                  "per-sink client thread figures")
    rows.append(("sinks", "… of which the sound-server client thread", "%s / %s / %s %%" % client, ""))
    for state, label in (("awake", "on a server that never suspends it"),
                         ("suspended", "suspended (automatic suspend after 1 s)")):
        added = find(r"an idle sink's stream \(%s\), session / sound server: ([-+\d.]+)%% / ([-+\d.]+)%%" % state, out,
                     "idle sink figures")
        rows.append(("sinks", "what an idle sink's stream adds, %s: session / sound server" % label,
                     "%s / %s %%" % added, ""))


def latency(build, rows):
    out = run([sys.executable, os.path.join(HERE, "latency_benchmark.py"), build, "20"])
    count = find(r"clicks: (\d+) played, (\d+) found in events, (\d+) seen", out, "click counts")
    for name, label, goal in (
            ("seen by reference -> event", "click seen by a reference recorder → its \"audio\" event",
             "≤ 50 ms (20 ms buffer + 30)"),
            ("seen by reference -> capture time of its buffer",
             "… of which delay in the samples: click seen → capture time of the buffer it comes out in", ""),
            ("capture time of any buffer -> event",
             "… of which handling: a buffer's capture time → its event read by the host (all buffers)", "")):
        median, top = find(r"latency %s: median ([\d.]+) ms, max ([\d.]+) ms" % re.escape(name), out, name)
        rows.append(("latency", "%s, median / max" % label, "%s / %s ms" % (median, top), goal))
    rows.append(("latency", "clicks played / found in events / seen by the reference", " / ".join(count), ""))


# Goals of the echo figures, by the words the benchmark names them with.
AEC_GOALS = {"echo reduction": "ours ≥ 25 and ≥ defaults − 3", "near-end level": "ours within 0.5 of defaults",
             "double-talk near-end/residual": "ours ≥ defaults + 2"}


def echo_cancellation(build, rows):
    """Taken from the benchmark's lines as they come: each "scene <name>: …" block, its "aec <scene> <run>:
    <figure> <value> dB, …" lines (whatever runs and figures there are) and its note on the tracks."""
    out = run([sys.executable, os.path.join(HERE, "aec_benchmark.py"), build])
    blocks = re.split(r"^scene ", out, flags=re.MULTILINE)[1:]
    if not blocks:
        raise RuntimeError("no aec scenes in the output above")
    for block in blocks:
        scene = block.split(":", 1)[0]
        figures = {}  # figure -> [(run, value)]
        for run_name, values in re.findall(r"^aec %s (.+?): (.+)$" % re.escape(scene), block, re.MULTILINE):
            for figure, value in re.findall(r"([^,]+?) (-?[\d.]+) dB", values):
                figures.setdefault(figure.strip(), []).append((run_name, value))
        if not figures:
            raise RuntimeError("no aec figures for the scene %s in the output above" % scene)
        for figure, measured in figures.items():
            rows.append(("echo cancellation", "echo cancellation (%s), %s: %s" % (
                scene, figure, " / ".join(name for name, _ in measured)),
                " / ".join(value for _, value in measured) + " dB", AEC_GOALS.get(figure, "")))
        tracks = re.search(r"^far end in the system track: (.+)$", block, re.MULTILINE)
        if tracks:
            rows.append(("echo cancellation", "echo cancellation (%s): the tracks in step?" % scene,
                         "far end in the system track: " + tracks.group(1), ""))
    cpu = re.search(r"AudioProcessing CPU offline .*: module defaults ([\d.]+) s, ours ([\d.]+) s; ours / defaults "
                    r"([\d.]+)", out)
    if cpu:
        rows.append(("echo cancellation", "AudioProcessing's CPU on an echo scene offline: module defaults / ours "
                     "(ours / defaults)", "%s / %s s (%s)" % cpu.groups(), "within ±10 %"))


def main():
    build = sys.argv[1]
    session_seconds = sys.argv[2] if len(sys.argv) > 2 else "20"
    chain_minutes = sys.argv[3] if len(sys.argv) > 3 else "2"
    started = datetime.datetime.now(datetime.timezone.utc)
    load_at_start = load()
    measured_commit = commit()
    rows = []  # (group, figure, measured, goal)
    voice_chain(build, chain_minutes, rows)
    platform_parts(build, rows)
    session_start(build, rows)
    protocol(build, rows)
    session(build, session_seconds, rows)
    sinks(build, session_seconds, rows)
    latency(build, rows)
    echo_cancellation(build, rows)
    minutes = (datetime.datetime.now(datetime.timezone.utc) - started).total_seconds() / 60

    print("# Figures\n")
    print("Written whole by `scripts/benchmarks.sh [session seconds] [voice-chain minutes]` from one run; a new run "
          "replaces the file. The programs print figures and assert nothing; their own output went to the log "
          "the script names.\n")
    print("- run: %s, %.0f minutes, sessions of %s s, voice chain over %s minutes of speech"
          % (started.strftime("%Y-%m-%d %H:%M UTC"), minutes, session_seconds, chain_minutes))
    print("- commit: %s" % measured_commit)
    print("- machine: %s" % machine())
    print("- load average (1 / 5 / 15 min): %s at the start, %s at the end (other work on the machine slows "
          "the CPU rows and spreads the real-time ones)\n" % (load_at_start, load()))
    print("| row | figure | goal |\n|---|---|---|")
    for _, figure, measured, goal in rows:
        print("| %s | %s | %s |" % (figure, measured, goal))
    print("\n## How the rows are measured")
    for group in dict.fromkeys(group for group, _, _, _ in rows):
        print("\n### %s\n\n%s" % (group[0].upper() + group[1:], HOW[group]))


if __name__ == "__main__":
    main()

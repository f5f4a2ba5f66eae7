"""Runs every benchmark and prints one markdown table of their figures beside the goals, headed by the
machine it ran on. Each program's own output goes to stderr as it comes, for the record.

Usage (from scripts/benchmarks.sh, which builds and starts a private sound server):
    benchmark_table.py <build dir> [session seconds] [voice-chain minutes]
"""

import os
import platform
import re
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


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


def machine():
    with open("/proc/cpuinfo") as info:
        model = next((line.split(":", 1)[1].strip() for line in info if line.startswith("model name")), "unknown")
    load = os.getloadavg()[0]
    return "%s, %d cores, Linux %s; load average %.1f at the start" % (model, os.cpu_count(), platform.release(), load)


def main():
    build = sys.argv[1]
    session_seconds = sys.argv[2] if len(sys.argv) > 2 else "20"
    chain_minutes = sys.argv[3] if len(sys.argv) > 3 else "2"
    python = sys.executable
    rows = []  # (figure, measured, goal)
    header = machine()

    chain = run_program(build, "VoiceChainBenchmark", chain_minutes)
    for rate in ("16000", "48000"):
        module, whole, ratio, detectors = find(
            rate + r" Hz\s+AudioProcessing alone:\s+([\d.]+)x\s+chain:\s+([\d.]+)x \(([\d.]+) of the module alone\)"
            r"\s+gain control \+ voice detection:\s+([\d.]+)x", chain, "voice chain figures at %s Hz" % rate)
        rows.append(("voice chain at %s Hz: AudioProcessing alone / whole chain (s of audio per CPU s)" % rate,
                     "%.0f× / %.0f×" % (float(module), float(whole)), ""))
        rows.append(("voice chain at %s Hz: whole chain / module alone (speed)" % rate, ratio, ""))
        rows.append(("gain control + voice detection at %s Hz" % rate, "%.0f×" % float(detectors), ""))

    platform_out = run_program(build, "PlatformBenchmark")
    for coder in ("twoloop", "fast"):
        for rate in ("32000", "48000"):
            (speed,) = find(r"encoder %s\s+%s Hz mono 64 kbit/s:\s+([\d.]+) s of audio" % (coder, rate), platform_out,
                            "encoder figure")
            rows.append(("AAC encoder (%s coder), %s Hz mono, with the file's final rewrite" % (coder, rate),
                         "%.0f× real time" % float(speed), ""))
    for source, target in (("16000", "32000"), ("48000", "16000"), ("44100", "48000")):
        (speed,) = find(r"converter\s+%s ->\s+%s Hz, 20 ms pieces:\s+([\d.]+) s of audio" % (source, target),
                        platform_out, "converter figure")
        rows.append(("sample-rate converter %s → %s Hz in 20 ms pieces" % (source, target),
                     "%.0f× real time" % float(speed), ""))
    # The captures' converters: the least delay (a whole-number step down: the short decimator).
    for source in ("48000", "44100"):
        (speed,) = find(r"converter\s+%s ->\s+16000 Hz, 20 ms pieces, least delay:\s+([\d.]+) s of audio" % source,
                        platform_out, "converter figure")
        rows.append(("capture converter (least delay) %s → 16000 Hz in 20 ms pieces" % source,
                     "%.0f× real time" % float(speed), ""))

    # Something plays on both feeds, so that an unclocked idle sink does not hold back the first audio.
    players = [subprocess.Popen(["sh", "-c", "sox -q -n -r 48000 -c 2 -t wav - synth 12 sine 440 vol 0.1 | "
                                             "paplay -d %s" % sink], start_new_session=True) for sink in ("speakers", "micfeed")]
    try:
        start = run_program(build, "SessionStartBenchmark")
    finally:
        for player in players:
            os.killpg(player.pid, signal.SIGKILL)
            player.wait()
    trips, background, first = find(r"session start: (\d+) sound-server round trips \(\+(\d+) requests not waited "
                                    r"for\), both sources delivering after (\d+) ms", start, "session start figures")
    rows.append(("session start (both sources, fresh platform): sound-server round trips (+ requests not waited for: "
                 "the other sinks' monitor streams) / first audio of both",
                 "%s (+%s) / %s ms" % (trips, background, first), "≤ 8 round trips"))

    protocol = run_program(build, "ProtocolBenchmark")
    encoded, written = find(r"encoded (\d+) per second .*written to /dev/null (\d+) per second", protocol,
                            "protocol figures")
    rows.append(("\"audio\" events of 320 samples encoded (samples to JSON line)", "%s / s" % f"{int(encoded):,}",
                 "≥ 50,000 / s"))
    rows.append(("… and written through the line writer to /dev/null", "%s / s" % f"{int(written):,}", ""))

    session = run([python, os.path.join(HERE, "session_benchmark.py"), build, session_seconds])
    wall, = find(r"session: (\d+) s", session, "session length")
    cpu, = find(r"VopraAudioCLI CPU: [\d.]+ s = ([\d.]+)% of one core", session, "session CPU")
    rss = find(r"RSS: ([\d.]+) MiB after 5 s, [\d.]+ MiB after the first minute, ([\d.]+) MiB at the end; "
               r"peak ([\d.]+) MiB", session, "session memory")
    rows.append(("session CPU (%s s, both sources at 16 kHz, AEC + AGC + VAD, two recordings)" % wall,
                 "%s %% of one core" % cpu, "≤ 3 %"))
    client, rest = find(r"sound-server client thread: ([\d.]+)%, the processing pool and the rest: ([\d.]+)%", session,
                        "session CPU split")
    rows.append(("… the sound-server client thread / processing, recording and events",
                 "%s %% / %s %%" % (client, rest), ""))
    (plain,) = find(r"two plain clients \(pacat\) recording the same two sources: ([\d.]+)%", session,
                    "plain client figure")
    rows.append(("two plain pacat clients recording the same two sources", "%s %% of one core" % plain, ""))
    parts = re.search(r"session / parts: ([\d.]+)", session)
    if parts:
        rows.append(("session CPU / AudioProcessing + two AAC encoders alone", parts.group(1), ""))
    floor = re.search(r"floor: the parts \+ the two plain clients = ([\d.]+)% of one core; session / floor: ([\d.]+)",
                      session)
    if floor:
        rows.append(("session CPU / its floor (AudioProcessing + two AAC encoders + the two plain clients)",
                     "%s (floor %s %% of one core)" % (floor.group(2), floor.group(1)), "≤ 1.25"))
    paced = re.search(r"the parts paced at 20 ms \(beside the plain clients\): ([\d.]+)% of one core; paced floor "
                      r"([\d.]+)%; session / paced floor: ([\d.]+)", session)
    if paced:
        rows.append(("… the same parts run a buffer every 20 ms (PacedFloorBenchmark): session / that floor",
                     "%s (parts %s %%, floor %s %% of one core)" % (paced.group(3), paced.group(1), paced.group(2)), ""))
    switches = re.search(r"context switches per second \(voluntary \+ involuntary\): VopraAudioCLI (\d+) \+ (\d+) = "
                         r"(\d+) \(all threads\), the two plain clients (\d+) \+ (\d+) = (\d+)", session)
    if switches:
        voluntary, involuntary, total, _, _, plain_total = switches.groups()
        rows.append(("context switches per second of the session (voluntary + involuntary) / the two plain clients",
                     "%s (%s + %s) / %s" % (total, voluntary, involuntary, plain_total),
                     "≤ plain + 150 (%d)" % (int(plain_total) + 150)))
    rows.append(("session resident memory: after 5 s → end (peak)", "%s → %s MiB (%s)" % rss, "flat"))

    sinks = run([python, os.path.join(HERE, "sinks_benchmark.py"), build, session_seconds])
    shares = find(r"speech on 1 / 2 / 3 sinks: ([\d.]+)% / ([\d.]+)% / ([\d.]+)%", sinks, "per-sink figures")
    one, two, three = (float(x) for x in shares)
    rows.append(("session CPU with speech on 1 / 2 / 3 sinks (each other sink's stream is mixed into the system "
                 "track)", "%.2f / %.2f / %.2f %% (%+.2f, %+.2f)" % (one, two, three, two - one, three - two), ""))
    client = find(r"client thread with speech on 1 / 2 / 3 sinks: ([\d.]+)% / ([\d.]+)% / ([\d.]+)%", sinks,
                  "per-sink client thread figures")
    rows.append(("… of which the sound-server client thread", "%s / %s / %s %%" % client, ""))
    for state, label in (("awake", "on a server that never suspends it"),
                         ("suspended", "suspended (automatic suspend after 1 s)")):
        session, server = find(r"an idle sink's stream \(%s\), session / sound server: ([-+\d.]+)%% / ([-+\d.]+)%%" % state,
                               sinks, "idle sink figures")
        rows.append(("what an idle sink's stream adds, %s: session / sound server" % label,
                     "%s / %s %%" % (session, server), ""))

    latency = run([python, os.path.join(HERE, "latency_benchmark.py"), build, "20"])
    count = find(r"clicks: (\d+) played, (\d+) found in events, (\d+) seen", latency, "click counts")
    for name, label, goal in (
            ("seen by reference -> event", "click seen by a reference recorder → its \"audio\" event",
             "≤ 50 ms (20 ms buffer + 30)"),
            ("seen by reference -> capture time of its buffer",
             "… of which delay in the samples: click seen → capture time of the buffer it comes out in", ""),
            ("capture time of any buffer -> event",
             "… of which handling: a buffer's capture time → its event read by the host (all buffers)", "")):
        median, top = find(r"latency %s: median ([\d.]+) ms, max ([\d.]+) ms" % re.escape(name), latency, name)
        rows.append(("%s, median / max" % label, "%s / %s ms" % (median, top), goal))
    rows.append(("clicks played / found in events / seen by the reference", " / ".join(count), ""))

    aec = run([python, os.path.join(HERE, "aec_benchmark.py"), build])
    scenes = re.findall(r"^scene (.+?): ", aec, re.MULTILINE)
    if not scenes:
        raise RuntimeError("no aec scenes in the output above")
    runs = ("session", "offline ours", "offline defaults", "offline on captured ours", "offline on captured defaults")
    for scene in scenes:
        measured = {}
        for name in runs:
            measured[name] = find(r"aec %s %s: echo reduction (-?[\d.]+) dB, near-end level (-?[\d.]+) dB, "
                                  r"double-talk near-end/residual (-?[\d.]+) dB" % (re.escape(scene), name), aec,
                                  "aec %s %s figures" % (scene, name))
        for index, label, goal in (
                (0, "echo reduction with the far end alone", "ours ≥ 25 and ≥ defaults − 3"),
                (1, "near-end level change with the near end alone", "ours within 0.5 of defaults"),
                (2, "near-end / residual in double talk", "ours ≥ defaults + 2")):
            rows.append(("echo cancellation (%s), %s: session / offline on aligned signals, ours / the module's "
                         "defaults / offline on the tracks a session without it captured, ours / defaults"
                         % (scene, label), " / ".join(measured[name][index] for name in runs) + " dB", goal))
    cpu = find(r"AudioProcessing CPU offline .*: module defaults ([\d.]+) s, ours ([\d.]+) s; ours / defaults "
               r"([\d.]+)", aec, "aec CPU figures")
    rows.append(("AudioProcessing's CPU on an echo scene offline: module defaults / ours (ours / defaults)",
                 "%s / %s s (%s)" % cpu, "within ±10 %"))

    print("Measured on: %s\n" % header)
    print("| figure | measured | goal |\n|---|---|---|")
    for figure, measured, goal in rows:
        print("| %s | %s | %s |" % (figure, measured, goal))


if __name__ == "__main__":
    main()

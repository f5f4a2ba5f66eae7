"""Cost of a recording session: VopraAudioCLI runs a session with both sources at 16 kHz (echo
cancellation, gain control, voice detection, both recordings) while speech plays into the virtual
microphone and speakers. Prints the program's CPU time as a share of one core and its resident memory
over time, beside the standalone cost of WebRTC's AudioProcessing and of two AAC encoders on the same
amount of audio (from the VoiceChainBenchmark and PlatformBenchmark programs). The server suspends idle
sinks for the run, as a desktop's does: the second speakers, where nothing plays, then cost nothing (what
an idle sink costs on a server that never suspends one, the sinks benchmark prints). Prints figures;
asserts nothing.

Usage (from scripts/benchmark-session.sh, which builds and starts a private sound server):
    session_benchmark.py <build dir> [seconds]
"""

import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "Tests", "EndToEnd"))
from audio import play_over_and_over, speech_file, stop_playing  # noqa: E402
from harness import CLI  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def stat_cpu(path):
    """utime + stime from a /proc stat file, in seconds."""
    with open(path) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def cpu_seconds(pid):
    return stat_cpu("/proc/%d/stat" % pid)


def thread_cpu(pid):
    """CPU seconds per thread name: the sound-server client thread apart from the processing pool."""
    totals = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as comm:
                name = comm.read().strip()
            used = stat_cpu("/proc/%d/task/%s/stat" % (pid, tid))
        except OSError:
            continue
        totals[name] = totals.get(name, 0.0) + used
    return totals


def context_switches(pid):
    """Voluntary and involuntary context switches of every thread of `pid` so far, by thread name. Threads
    that ended before the call are not counted, so read it at both ends of a stretch in which no thread
    ends."""
    counts = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as comm:
                name = comm.read().strip()
            voluntary = involuntary = 0
            with open("/proc/%d/task/%s/status" % (pid, tid)) as status:
                for line in status:
                    if line.startswith("voluntary_ctxt_switches:"):
                        voluntary = int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches:"):
                        involuntary = int(line.split()[1])
        except OSError:
            continue
        v, i = counts.get(name, (0, 0))
        counts[name] = (v + voluntary, i + involuntary)
    return counts


def switches_between(start, end):
    """Per thread name: (voluntary, involuntary) switches from `start` to `end`."""
    return {name: (v - start.get(name, (0, 0))[0], i - start.get(name, (0, 0))[1]) for name, (v, i) in end.items()}


def total(counts):
    return sum(v for v, _ in counts.values()), sum(i for _, i in counts.values())


def plain_client_share(build, seconds):
    """Share of one core that two plain sound-server clients (pacat) spend recording the same two sources
    with the same 20 ms fragments, and their context switches per second: what receiving the audio costs
    on this server before any processing. Beside them, the parts run at the session's pace (a buffer every
    20 ms, PacedFloorBenchmark); its report is the third value."""
    here = os.path.abspath(os.path.join(build, "Benchmarks"))
    paced = subprocess.Popen([os.path.join(here, "PacedFloorBenchmark"), str(seconds)], stdout=subprocess.PIPE,
                             text=True, cwd=here)
    readers = [subprocess.Popen(["pacat", "--record", "--raw", "--rate=48000", "--channels=1", "--format=float32le",
                                 "--latency-msec=20", "--device=" + device], stdout=subprocess.DEVNULL)
               for device in ("virtual_mic", "speakers.monitor")]
    time.sleep(1.0)
    start = sum(cpu_seconds(r.pid) for r in readers)
    switches_start = [context_switches(r.pid) for r in readers]
    started = time.monotonic()
    time.sleep(seconds)
    used = sum(cpu_seconds(r.pid) for r in readers) - start
    voluntary = involuntary = 0
    for reader, start_counts in zip(readers, switches_start):
        v, i = total(switches_between(start_counts, context_switches(reader.pid)))
        voluntary += v
        involuntary += i
    wall = time.monotonic() - started
    for reader in readers:
        reader.kill()
        reader.wait()
    report = paced.communicate()[0]
    found = re.search(r"paced, a buffer every 20 ms:\s+([\d.]+)%", report)
    return used / seconds, (voluntary / wall, involuntary / wall), float(found.group(1)) / 100 if found else None


def rss_kib(pid, key="VmRSS"):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def standalone(build, seconds):
    """Seconds of CPU that WebRTC's AudioProcessing and two AAC encoders need for `seconds` of audio."""
    # Run where they were built: the fixtures are found relative to their sources' paths, which a
    # compiler cache may have made relative to the build folder.
    here = os.path.abspath(os.path.join(build, "Benchmarks"))
    chain = subprocess.run([os.path.join(here, "VoiceChainBenchmark"), "1"], capture_output=True, text=True,
                           cwd=here).stdout
    module = re.search(r"16000 Hz\s+AudioProcessing alone:\s+([\d.]+)x", chain)
    platform = subprocess.run([os.path.join(here, "PlatformBenchmark")], capture_output=True, text=True,
                              cwd=here).stdout
    encoder = re.search(r"encoder fast\s+32000 Hz mono 64 kbit/s:\s+([\d.]+) s of audio", platform)
    if not module or not encoder:
        return None, None
    return seconds / float(module.group(1)), 2 * seconds / float(encoder.group(1))


def main():
    build = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    os.environ["VOPRA_CLI"] = os.path.join(build, "Sources", "VopraAudioCLI", "VopraAudioCLI")
    suspend = subprocess.run(["pactl", "load-module", "module-suspend-on-idle"], check=True, capture_output=True,
                             text=True).stdout.strip()
    players = [play_over_and_over(speech_file("This is the benchmark speaker talking about the quarterly plan."), "micfeed"),
               play_over_and_over(speech_file("And this is the far end, answering with a few numbers."), "speakers")]
    cli = CLI()
    try:
        cli.next_message()
        cli.request("start", timeout=30)
        pid = cli.proc.pid
        cpu_start = cpu_seconds(pid)
        threads_start = thread_cpu(pid)
        switches_start = context_switches(pid)
        started = time.monotonic()
        samples = []
        while time.monotonic() - started < seconds:
            cli.drain(1.0)
            cli.messages.clear()  # keep the reader's own memory flat over long runs
            samples.append((time.monotonic() - started, rss_kib(pid)))
        cpu = cpu_seconds(pid) - cpu_start
        threads_end = thread_cpu(pid)
        switches = switches_between(switches_start, context_switches(pid))
        wall = time.monotonic() - started
        peak = rss_kib(pid, "VmHWM")
        cli.request("stop", timeout=60)
        plain, plain_switches, paced = plain_client_share(build, min(seconds, 20.0))
    finally:
        for player in players:
            stop_playing(player)
        cli.kill()
        subprocess.run(["pactl", "unload-module", suspend], check=False)

    share = cpu / wall
    print("session: %.0f s, both sources at 16 kHz, AEC + AGC + VAD, two recordings" % wall)
    print("VopraAudioCLI CPU: %.2f s = %.2f%% of one core" % (cpu, 100 * share))
    pulse = threads_end.get("vopra-pulse", 0.0) - threads_start.get("vopra-pulse", 0.0)
    print("  of which the sound-server client thread: %.2f%%, the processing pool and the rest: %.2f%%"
          % (100 * pulse / wall, 100 * (cpu - pulse) / wall))
    print("reference: two plain clients (pacat) recording the same two sources: %.2f%% of one core" % (100 * plain))
    voluntary, involuntary = total(switches)
    print("context switches per second (voluntary + involuntary): VopraAudioCLI %.0f + %.0f = %.0f (all threads), "
          "the two plain clients %.0f + %.0f = %.0f"
          % (voluntary / wall, involuntary / wall, (voluntary + involuntary) / wall, plain_switches[0],
             plain_switches[1], sum(plain_switches)))
    print("  by thread: " + ", ".join("%s %.0f + %.0f" % (name, v / wall, i / wall)
                                      for name, (v, i) in sorted(switches.items(), key=lambda item: -sum(item[1]))))
    first_minute = [kib for t, kib in samples if t <= min(60.0, wall)]
    print("RSS: %.1f MiB after 5 s, %.1f MiB after the first minute, %.1f MiB at the end; peak %.1f MiB"
          % (samples[min(4, len(samples) - 1)][1] / 1024, first_minute[-1] / 1024, samples[-1][1] / 1024, peak / 1024))
    apm, encoders = standalone(build, wall)
    if apm is not None:
        parts = apm + encoders
        print("standalone: AudioProcessing %.2f s + two AAC encoders %.2f s = %.2f s (%.2f%% of one core)"
              % (apm, encoders, parts, 100 * parts / wall))
        print("session / parts: %.2f" % (cpu / parts))
        floor = parts + plain * wall
        print("floor: the parts + the two plain clients = %.2f%% of one core; session / floor: %.2f"
              % (100 * floor / wall, cpu / floor))
    if paced is not None:
        # The same parts, a buffer every 20 ms beside the plain clients: what the session's pace costs them.
        paced_floor = paced + plain
        print("the parts paced at 20 ms (beside the plain clients): %.2f%% of one core; paced floor %.2f%%; "
              "session / paced floor: %.2f" % (100 * paced, 100 * paced_floor, share / paced_floor))
    print("load average at the end: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))


if __name__ == "__main__":
    main()

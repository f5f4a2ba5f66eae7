"""A sweep over echo-canceller settings, offline on the echo benchmark's scenes (aec_benchmark.py): every
candidate runs on every scene through AecOfflineBenchmark, sample-aligned and told the true delay, and is scored
against the module's defaults on the same signals with the benchmark's three figures.

A candidate is a base (our settings, or the module's defaults) and a list of field changes, as
AecOfflineBenchmark's --set takes them. The candidates file is JSON:
    [{"name": "longer filter", "base": "ours", "set": {"filter.refined.length_blocks": 40}}, ...]
Per candidate and scene it prints echo reduction with the far end alone, the near end's level change alone and
the double-talk near-end/residual, each beside the defaults', and then whether the candidate keeps the far-end
and near-end bounds (far end alone at most 3 dB under the defaults and at least 25 dB where the defaults
reach it, near end alone within 0.5 dB) and its least double-talk gain. The scenes' signals are made once
into the cache folder and reused.

With --greedy the candidates are moves instead: starting from our settings, each round tries every move on top
of the settings so far (a move on a field already changed replaces its value) and keeps the one that raises
the least double-talk gain most while keeping the bounds, until none does; it prints each round's choice.

With --jumps (not with --greedy) it also prints, per scene, the echo reduction after the echo path moved, as
when a stream slips (JUMPS_MS).

Usage: aec_sweep.py <build dir> <candidates.json> [--greedy | --jumps] [--cache DIR] [--jobs N, 4]
                    [--scenes NAME,...]
Prints figures; asserts nothing.
"""

import concurrent.futures
import json
import os
import subprocess
import sys
import tempfile

import numpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import aec_benchmark as bench  # noqa: E402

# With --jumps, each scene's echo path also moves at 4 s (a stream that slipped), by each of these, and the
# echo reduction over the 3 s of far end alone that follow is printed beside the defaults'.
JUMP_AT = 4.0
JUMPS_MS = (-12, 20)
AFTER_JUMP = (4.0, 7.0)


def cached_scene(cache, scene):
    """The scene's far end, microphone and near end, made once per cache folder."""
    folder = os.path.join(cache, scene.name.replace(" ", "-"))
    files = [os.path.join(folder, name + ".npy") for name in ("far", "microphone", "near", "echo")]
    if not all(os.path.exists(f) for f in files):
        os.makedirs(folder, exist_ok=True)
        far, microphone, near, echo = bench.make_scene(folder, scene)
        for path, signal in zip(files, (far, microphone, near, echo)):
            numpy.save(path, signal)
    return [numpy.load(f) for f in files]


def jumped(signals, shift_ms):
    """The scene with its echo path moved by `shift_ms` from JUMP_AT on, as when a stream slips."""
    far, microphone, near, echo = signals
    at, shift = int(JUMP_AT * bench.RATE), int(shift_ms * bench.RATE / 1000)
    moved = echo.copy()
    moved[at:] = numpy.roll(echo, shift)[at:]
    return far, microphone - echo + moved, near, moved


def run(build, folder, scene, signals, base, changes, shift_ms=0):
    """The benchmark's three figures for one candidate on one scene; with `shift_ms`, instead the echo
    reduction over the far end alone after the echo path moved by that much."""
    if shift_ms:
        signals = jumped(signals, shift_ms)
    far, microphone, near, _ = signals
    with tempfile.TemporaryDirectory(dir=folder) as work:
        paths = [os.path.join(work, name) for name in ("reference.f32", "microphone.f32", "offline.f32")]
        far.astype(numpy.float32).tofile(paths[0])
        microphone.astype(numpy.float32).tofile(paths[1])
        options = ["--module-defaults"] if base == "defaults" else []
        for field, value in changes.items():
            value = ("true" if value else "false") if isinstance(value, bool) else str(value)
            options += ["--set", "%s=%s" % (field, value)]
        done = subprocess.run([os.path.join(build, "Benchmarks", "AecOfflineBenchmark"), *options, *paths,
                               str(scene.delay_ms), str(bench.RATE)], capture_output=True)
        if done.returncode != 0:  # settings the module refuses (it aborts on some)
            return None
        output = numpy.fromfile(paths[2], dtype=numpy.float32).astype(numpy.float64)
    if shift_ms:
        output = bench.on_timeline(output, near, len(microphone))[0]
        return bench.energy_db(bench.stretch(microphone, AFTER_JUMP), bench.stretch(output, AFTER_JUMP))
    return bench.figures(bench.on_timeline(output, near, len(microphone))[0], microphone, near)


def verdict(rows):
    """Whether the candidate keeps the far-end and near-end bounds on every scene, and its least double-talk
    gain over the defaults."""
    far_ok = all(ours[0] >= defaults[0] - 3.0 and (ours[0] >= 25.0 or defaults[0] < 25.0)
                 for defaults, ours in rows.values())
    near_ok = all(abs(ours[1] - defaults[1]) <= 0.5 for defaults, ours in rows.values())
    gain = min(ours[2] - defaults[2] for defaults, ours in rows.values())
    return far_ok, near_ok, gain


def score(build, cache, pool, scenes, signals, defaults, runs):
    """{run name: {scene: (defaults' figures, the run's)}} for runs [(name, base, changes)]; None where the
    module refused the run."""
    futures = {(name, scene.name): pool.submit(run, build, cache, scene, signals[scene.name], base, changes)
               for name, base, changes in runs for scene in scenes}
    scored = {}
    for name, _, _ in runs:
        rows = {scene.name: (defaults[scene.name], futures[(name, scene.name)].result()) for scene in scenes}
        scored[name] = None if any(ours is None for _, ours in rows.values()) else rows
    return scored


def print_rows(rows):
    for scene_name, (defaults, ours) in rows.items():
        print("  %-20s far alone %5.1f / %5.1f  near alone %5.1f / %5.1f  double talk %5.1f / %5.1f (%+.1f)"
              % (scene_name, defaults[0], ours[0], defaults[1], ours[1], defaults[2], ours[2], ours[2] - defaults[2]))
    far_ok, near_ok, gain = verdict(rows)
    print("  far-end bounds %s, near-end bound %s, least double-talk gain %+.1f dB"
          % ("kept" if far_ok else "BROKEN", "kept" if near_ok else "BROKEN", gain))
    sys.stdout.flush()


def greedy(build, cache, pool, scenes, signals, defaults, moves):
    chosen = {}
    best = score(build, cache, pool, scenes, signals, defaults, [("ours", "ours", {})])["ours"]
    print("round 0: our settings")
    print_rows(best)
    for round_number in range(1, 30):
        trials = [(json.dumps(move), "ours", dict(chosen, **move)) for move in moves
                  if any(chosen.get(field) != value for field, value in move.items())]
        scored = score(build, cache, pool, scenes, signals, defaults, trials)
        kept = [(verdict(rows)[2], sum(o[2] - d[2] for d, o in rows.values()), name, rows)
                for name, rows in scored.items() if rows and all(verdict(rows)[:2])]
        if not kept or max(kept)[:2] <= (verdict(best)[2], sum(o[2] - d[2] for d, o in best.values())):
            print("round %d: no move raises the least gain further" % round_number)
            break
        _, _, name, best = max(kept)
        chosen.update(json.loads(name))
        print("round %d: %s -> %s" % (round_number, name, json.dumps(chosen)))
        print_rows(best)
    return chosen


def main():
    build, candidates_path = sys.argv[1], sys.argv[2]
    args = sys.argv[3:]
    option = lambda name, default: args[args.index(name) + 1] if name in args else default  # noqa: E731
    cache = option("--cache", os.path.join(tempfile.gettempdir(), "vopra-aec-sweep"))
    jobs = int(option("--jobs", "4"))
    wanted = option("--scenes", None)
    scenes = [s for s in bench.SCENES if wanted is None or s.name in wanted.split(",")]
    with open(candidates_path) as file:
        candidates = json.load(file)
    os.makedirs(cache, exist_ok=True)
    signals = {scene.name: cached_scene(cache, scene) for scene in scenes}

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        defaults = {scene.name: pool.submit(run, build, cache, scene, signals[scene.name], "defaults", {})
                    for scene in scenes}
        defaults = {name: future.result() for name, future in defaults.items()}
        if "--greedy" in args:
            greedy(build, cache, pool, scenes, signals, defaults, [c.get("set", {}) for c in candidates])
            return
        runs = [(c["name"], c.get("base", "ours"), c.get("set", {})) for c in candidates]
        jumps = {}
        if "--jumps" in args:
            jumps = {(name, scene.name, shift): pool.submit(run, build, cache, scene, signals[scene.name], base,
                                                            changes, shift)
                     for name, base, changes in [("module defaults", "defaults", {})] + runs
                     for scene in scenes for shift in JUMPS_MS}
        for (name, base, changes), rows in zip(runs, score(build, cache, pool, scenes, signals, defaults,
                                                           runs).values()):
            if rows is None:
                print("candidate %s: the module refused it" % name)
                continue
            print("candidate %s (%s%s)" % (name, base, "".join(" %s=%s" % item for item in changes.items())))
            print_rows(rows)
            for scene in scenes if jumps else []:
                print("  %-20s echo path moved at %.0f s: echo reduction over %.0f-%.0f s %s" % (
                    scene.name, JUMP_AT, AFTER_JUMP[0], AFTER_JUMP[1], ", ".join(
                        "%+d ms %.1f / %.1f" % (shift, jumps[("module defaults", scene.name, shift)].result(),
                                                jumps[(name, scene.name, shift)].result())
                        for shift in JUMPS_MS)))


if __name__ == "__main__":
    main()

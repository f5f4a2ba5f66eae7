"""Runs one test suite for CTest and turns skipped cases into CTest's "skipped" (exit status 77), so that a
run's summary lists what did not run instead of calling it passed. A failure always wins over a skip.

    run_suite.py gtest <test binary> [arguments...]
    run_suite.py unittest <module>          (from the folder that holds the module)
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

SKIPPED = 77  # SKIP_RETURN_CODE in Tests/CMakeLists.txt


def report(suite, ran, skipped):
    """Prints what did not run and returns the status for CTest."""
    for name, reason in skipped:
        print("did not run: %s.%s (%s)" % (suite, name, reason or "no reason given"))
    print("%s: %d of %d cases did not run, %d ran and passed" % (suite, len(skipped), ran + len(skipped), ran))
    sys.stdout.flush()
    return SKIPPED


def gtest(binary, arguments):
    suite = os.path.basename(binary)
    reasons = {}
    with tempfile.TemporaryDirectory(prefix="vopra-suite-") as folder:
        results = os.path.join(folder, "results.json")
        with subprocess.Popen([binary, "--gtest_output=json:" + results, *arguments], stdout=subprocess.PIPE,
                              env=dict(os.environ, GTEST_COLOR="no")) as child:
            # The results file has no skip messages: they come from the output, "<place>: Skipped" and the
            # message's lines, before the case's "[  SKIPPED ]" line.
            case, message = None, None
            for raw in child.stdout:
                sys.stdout.buffer.write(raw)
                line = raw.decode("utf-8", "replace").rstrip("\n")
                if line.startswith("[ RUN      ] "):
                    case, message = line[13:], None
                elif line.endswith(": Skipped") and case:
                    message = []
                elif line.startswith("[  SKIPPED ] ") and case and line[13:].startswith(case + " ("):
                    reasons[case] = " ".join(message or []).strip()
                    case, message = None, None
                elif message is not None:
                    message.append(line.strip())
            sys.stdout.flush()
        status = child.returncode
        if status != 0:
            return status if status > 0 else 128 - status
        try:
            with open(results) as file:
                cases = [case for group in json.load(file).get("testsuites", []) for case in group.get("testsuite", [])]
        except (OSError, ValueError) as error:
            print("%s: no readable results (%s)" % (suite, error))
            return 1
    skipped = []
    ran = 0
    for case in cases:
        name = "%s.%s" % (case.get("classname", "?"), case.get("name", "?"))
        if case.get("result") == "SKIPPED":
            skipped.append((name, reasons.get(name, "")))
        elif case.get("status") == "RUN":
            ran += 1
    return report(suite, ran, skipped) if skipped else 0


def python_unittest(module):
    sys.path.insert(0, os.getcwd())
    program = unittest.main(module=module, argv=[sys.argv[0], "-v"], exit=False)
    result = program.result
    if not result.wasSuccessful():
        return 1
    if not result.skipped:
        return 0
    skipped = [(test.id().split(".", 1)[-1], reason) for test, reason in result.skipped]
    # A class skipped as a whole counts no runs but one skip.
    return report(module, max(0, result.testsRun - len(skipped)), skipped)


def main(argv):
    if len(argv) >= 3 and argv[1] == "gtest":
        return gtest(argv[2], argv[3:])
    if len(argv) == 3 and argv[1] == "unittest":
        return python_unittest(argv[2])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))

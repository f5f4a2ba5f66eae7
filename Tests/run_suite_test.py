"""run_suite.py's verdicts: a failure always fails the suite, a skipped case makes it "skipped" (77) even when
others passed, and only a suite that ran everything passes."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

RUN_SUITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run_suite.py")

# A stand-in for a GoogleTest binary: writes the results file it is asked for, prints the lines GoogleTest
# would, and exits with the given status (or dies by a signal).
FAKE_GTEST = textwrap.dedent("""\
    import json, os, signal, sys
    cases, status = json.loads(sys.argv[1]), int(sys.argv[2])
    out = next(a for a in sys.argv if a.startswith("--gtest_output=json:"))[len("--gtest_output=json:"):]
    entries = []
    for name, result in cases:
        print("[ RUN      ] Case." + name)
        if result == "SKIPPED":
            print("Fake.cpp:1: Skipped")
            print("no server for " + name)
            print("[  SKIPPED ] Case.%s (0 ms)" % name)
        entries.append({"name": name, "classname": "Case", "status": "RUN",
                        "result": "SKIPPED" if result == "SKIPPED" else "COMPLETED"})
    if status < 0:
        os.kill(os.getpid(), -status)
    with open(out, "w") as f:
        json.dump({"testsuites": [{"name": "Case", "testsuite": entries}]}, f)
    sys.exit(status)
""")

FAKE_UNITTEST = textwrap.dedent("""\
    import unittest
    class Case(unittest.TestCase):
        def test_runs(self):
            pass
    {extra}
""")


class RunSuiteVerdicts(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vopra-run-suite-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def run_gtest(self, cases, status):
        fake = os.path.join(self.folder, "fake_gtest.py")
        with open(fake, "w") as file:
            file.write(FAKE_GTEST)
        # run_suite.py runs a binary; a wrapper script makes the stand-in one.
        binary = os.path.join(self.folder, "FakeTests")
        with open(binary, "w") as file:
            file.write('#!/bin/sh\nexec "%s" "%s" \'%s\' %d "$@"\n' % (sys.executable, fake, json.dumps(cases), status))
        os.chmod(binary, 0o755)
        return subprocess.run([sys.executable, RUN_SUITE, "gtest", binary], capture_output=True, text=True)

    def run_unittest(self, extra):
        with open(os.path.join(self.folder, "test_fake.py"), "w") as file:
            file.write(FAKE_UNITTEST.format(extra=textwrap.indent(textwrap.dedent(extra), "    ")))
        return subprocess.run([sys.executable, RUN_SUITE, "unittest", "test_fake"], cwd=self.folder,
                              capture_output=True, text=True)

    def test_gtest_verdicts(self):
        table = [
            # cases, the binary's status, expected verdict, "did not run" lines
            ([("A", "PASSED"), ("B", "PASSED")], 0, 0, 0),
            ([("A", "SKIPPED"), ("B", "SKIPPED")], 0, 77, 2),
            ([("A", "PASSED"), ("B", "SKIPPED")], 0, 77, 1),
            ([("A", "SKIPPED"), ("B", "PASSED")], 1, 1, 0),   # a failing case beside a skipped one
            ([("A", "PASSED")], -6, 134, 0),                  # killed by SIGABRT
        ]
        for cases, status, verdict, not_run in table:
            with self.subTest(cases=cases, status=status):
                result = self.run_gtest(cases, status)
                self.assertEqual(result.returncode, verdict, result.stdout + result.stderr)
                lines = [l for l in result.stdout.splitlines() if l.startswith("did not run: ")]
                self.assertEqual(len(lines), not_run, result.stdout)
                for line in lines:
                    self.assertRegex(line, r"^did not run: FakeTests\.Case\.\w \(no server for \w\)$")

    def test_unittest_verdicts(self):
        table = [
            ("", 0, 0),
            ("""\
             @unittest.skip("measured in the plain build")
             def test_figure(self):
                 pass
             """, 77, 1),
            ("""\
             @unittest.skip("measured in the plain build")
             def test_figure(self):
                 pass
             def test_fails(self):
                 self.fail("wrong")
             """, 1, 0),
            ("""\
             def test_errors(self):
                 raise RuntimeError("boom")
             """, 1, 0),
        ]
        for extra, verdict, not_run in table:
            with self.subTest(extra=extra):
                result = self.run_unittest(extra)
                self.assertEqual(result.returncode, verdict, result.stdout + result.stderr)
                lines = [l for l in result.stdout.splitlines() if l.startswith("did not run: ")]
                self.assertEqual(lines, ["did not run: test_fake.Case.test_figure (measured in the plain build)"]
                                 * not_run)


if __name__ == "__main__":
    unittest.main()

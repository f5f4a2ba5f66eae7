"""Browser meeting detection through the binary, on a private desktop with Chromium."""

import time
import unittest

from desktop import CHROMIUM_LAUNCHER, Desktop, chromium_available, firefox_available
from harness import CLI, wait_until


@unittest.skipUnless(chromium_available(), "Chromium is not installed (scripts/test.sh installs it)")
class BrowserDetectionTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()
        cls.desktop.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.desktop.__exit__(None, None, None)

    def setUp(self):
        self.desktop.set_accessibility(True)

    def cli(self):
        cli = CLI(env=self.desktop.env)
        self.addCleanup(cli.kill)
        cli.next_message()
        return cli

    def check_until(self, cli, predicate, timeout=20.0):
        """Asks until Chromium has built the tree for the new page (it does so lazily)."""
        result = {}

        def ask():
            result.update(reply=cli.request("checkBrowserMeetingTab", timeout=30)["payload"])
            return predicate(result["reply"])

        wait_until(ask, timeout=timeout, step=0.5)
        return result["reply"]

    def test_found_by_title_without_url(self):
        self.desktop.add_page("weekly", "Weekly sync - Zoom Meeting")
        self.desktop.start_chromium("intranet.example", "https://intranet.example/weekly/")
        cli = self.cli()
        reply = self.check_until(cli, lambda r: r["found"])
        # The title is the window's, which Chromium suffixes with its own name.
        self.assertEqual(reply, {"found": True, "title": "Weekly sync - Zoom Meeting - Chromium",
                                 "browser": "Chromium", "permissionGranted": True})
        cli.close_input()
        cli.wait()
        self.assertIn("[CLI] checkBrowserMeetingTab: found meeting in Chromium \u2014 \"Weekly sync - Zoom Meeting - Chromium\"",
                      cli.wait_for_stderr(3))

    def test_found_by_address_with_url(self):
        self.desktop.add_page("abc-defg-hij", "Design review")
        self.desktop.start_chromium("meet.google.com", "https://meet.google.com/abc-defg-hij/")
        cli = self.cli()
        reply = self.check_until(cli, lambda r: r["found"])
        self.assertTrue(reply["found"])
        self.assertEqual(reply["browser"], "Chromium")
        self.assertEqual(reply["url"], "https://meet.google.com/abc-defg-hij/")
        self.assertTrue(reply["permissionGranted"])

    def test_menu_started_chromium_found_through_its_address_bar(self):
        # Started as the menu's entry starts it, on a meeting page that is still loading: its document has
        # no address yet and the title matches no rule, only the address bar (which leaves out the scheme)
        # shows where it goes.
        self.desktop.add_page("kqx-wmzb-rtp", "Design review", held=True)
        self.desktop.start_chromium("meet.google.com", "https://meet.google.com/kqx-wmzb-rtp/",
                                    executable=CHROMIUM_LAUNCHER)
        cli = self.cli()
        reply = self.check_until(cli, lambda r: r["found"])
        self.assertTrue(reply["found"], reply)
        title = reply.pop("title")
        self.assertEqual(reply, {"found": True, "url": "https://meet.google.com/kqx-wmzb-rtp/",
                                 "browser": "Chromium", "permissionGranted": True})
        self.assertNotIn("Design review", title)  # the page itself never arrived

    @unittest.skipUnless(firefox_available(), "Firefox ESR is not installed (scripts/test.sh installs it)")
    def test_found_in_firefox_esr(self):
        self.desktop.add_page("mfe-qpzt-vdn", "Stand-up")
        self.desktop.start_firefox("http://meet.google.com/mfe-qpzt-vdn/")
        cli = self.cli()
        # Its address shows before its title does (a busy machine draws the page later).
        reply = self.check_until(cli, lambda r: r["found"] and r.get("title", "").startswith("Stand-up"), timeout=60)
        self.assertEqual(reply, {"found": True, "url": "http://meet.google.com/mfe-qpzt-vdn/",
                                 "title": "Stand-up \u2014 Mozilla Firefox", "browser": "Firefox",
                                 "permissionGranted": True})
        self.assertEqual(wait_until(lambda: cli.request("getFrontmostApp")["payload"].get("bundleIdentifier"),
                                    timeout=10), "org.mozilla.firefox")

    def test_no_meeting_and_no_permission(self):
        self.desktop.add_page("notes", "Quarterly notes")
        pid = self.desktop.start_chromium("docs.example", "https://docs.example/notes/")
        cli = self.cli()
        time.sleep(1.0)  # give the tree time to appear, so "not found" is not just "not yet"
        self.assertEqual(cli.request("checkBrowserMeetingTab", timeout=30)["payload"],
                         {"found": False, "permissionGranted": True})
        frontmost = wait_until(lambda: cli.request("getFrontmostApp")["payload"].get("appName"), timeout=10)
        self.assertTrue(frontmost)
        self.assertEqual(cli.request("getFrontmostApp")["payload"]["bundleIdentifier"], "org.chromium.Chromium")

        self.desktop.set_accessibility(False)
        self.assertEqual(cli.request("checkAccessibilityPermission")["payload"], {"accessibility": "notDetermined"})
        self.assertEqual(cli.request("checkBrowserMeetingTab", timeout=30)["payload"],
                         {"found": False, "permissionGranted": False})
        self.assertEqual(cli.request("requestAccessibilityPermission")["payload"], {"accessibility": "granted"})
        self.assertIsNotNone(pid)


if __name__ == "__main__":
    unittest.main()

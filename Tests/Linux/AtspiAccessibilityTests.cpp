// The AT-SPI provider and the detector against a real desktop: a private session bus, Xvfb, the
// accessibility bus launcher and Chromium showing pages from a local HTTPS server, each started here and
// stopped by its pid.

#include "Platform/Facade/FacadeAccessibility.h"
#include "Platform/Linux/AtspiAccessibility.h"
#include "Platform/Platform.h"

#include "BrowserTabDetector.h"
#include "Output.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Checks browser tab detection and the AT-SPI provider against real processes instead of fakes.
// The suite fixture builds the desktop once, in order: folders and environment, session bus, X
// display, accessibility launcher, HTTPS server, then the provider. Each step publishes its
// address through a file or an environment variable that the later steps inherit. The browser
// tests start their own Chromium through the fixture, wait until its page is visible over
// accessibility, then query through a Platform built around the one shared provider. Process ids
// live in static fields, which teardown uses to stop what was started. The last test stands apart
// from the fixture and checks the provider with no desktop at all.
extern char** environ;

using namespace vopra;
namespace fs = std::filesystem;

namespace vopra {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// BrowserMeetingTab; a failed comparison then shows the tab as JSON.
void PrintTo(const BrowserMeetingTab& tab, std::ostream* os) {
    *os << nlohmann::ordered_json(tab).dump();
}
} // namespace vopra

namespace {

const char* const chromiumPath = "/usr/lib/chromium/chromium";

// Spawns `argv` with the current environment; standard output goes to `outputFile` when given.
pid_t spawn(const std::vector<std::string>& argv, const std::string& outputFile = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Input comes from /dev/null so that no child can read from or block on the terminal of the
    // test run.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    // The pointers refer into `argv`, which outlives the spawn call. The cast is only for the
    // signature: posix_spawnp takes `char* const[]` and leaves the strings unchanged.
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    // The argument array has to end in a null pointer, as for execvp.
    args.push_back(nullptr);
    pid_t pid = -1;
    // The result is an error number, not -1, and the pid is not to be relied on after a failure,
    // so it is set back to -1 for callers to test.
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Runs a command to its end and gives its exit code, or -1 when it could not start or was ended by
// a signal.
int run(const std::vector<std::string>& argv) {
    pid_t pid = spawn(argv);
    int status = -1;
    if (pid > 0) waitpid(pid, &status, 0);
    // If the spawn failed, status is still -1: its low seven bits are all set, which does not read
    // as a normal exit, so the result is -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls `ready` every 0.1 s for up to `limit`; the readiness of an outside process, not a result.
bool waitFor(const std::function<bool()>& ready, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return ready();
}

// Gives an empty string when the file is missing or empty, which the waits in SetUpTestSuite use
// as "not written yet".
std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Every process whose parent chain leads to `root`, deepest first.
std::vector<pid_t> descendants(pid_t root) {
    // Pairs of process id and parent id, taken in one pass over /proc before the tree is walked.
    std::vector<std::pair<pid_t, pid_t>> parents;
    if (DIR* proc = opendir("/proc")) {
        while (auto* entry = readdir(proc)) {
            // Entries that are not processes, such as "meminfo", turn into 0 and are skipped.
            pid_t pid = atoi(entry->d_name);
            if (pid <= 0) continue;
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), {});
            // The command name stands in parentheses and may itself hold spaces or parentheses, so
            // parsing starts after the last one. For "42 (my (x) app) S 7 ..." the rest is " S 7
            // ...", giving state S and parent 7.
            auto close = text.rfind(')');
            // A process that ended since the directory was read gives an empty text and is left
            // out.
            if (close == std::string::npos) continue;
            char state;
            pid_t parent;
            if (sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2)
                parents.push_back({pid, parent});
        }
        closedir(proc);
    }
    std::vector<pid_t> found;
    std::function<void(pid_t)> collect = [&](pid_t parent) {
        for (auto [pid, ppid] : parents)
            if (ppid == parent) {
                // Recursing before adding the pid puts descendants ahead of their ancestors;
                // `root` itself is not in the result.
                collect(pid);
                found.push_back(pid);
            }
    };
    collect(root);
    return found;
}

// Stops `pid` and everything it started, each by its pid.
void stopTree(pid_t pid) {
    // kill treats 0 and negative ids as process groups or as everything it may signal, so the -1
    // of a process that never started must stop here.
    if (pid <= 0) return;
    // Collected before the first signal: once a parent dies its children are given a new parent,
    // and the chain back to `pid` is lost.
    auto children = descendants(pid);
    kill(pid, SIGTERM);
    for (pid_t child : children)
        kill(child, SIGTERM);
    // waitpid gives 0 while the process still runs; a pid means it has ended and been reaped, and
    // -1 that there is nothing to wait for.
    waitFor([&] { return waitpid(pid, nullptr, WNOHANG) != 0; }, std::chrono::seconds(5));
    kill(pid, SIGKILL);
    // Reaps a process that needed SIGKILL; if the wait above already reaped it, this returns at
    // once with an error.
    waitpid(pid, nullptr, 0);
    // Descendants are not direct children of the test, so waitpid cannot watch them. Signal 0 only
    // asks whether the pid still exists, and each gets up to 3 s before SIGKILL.
    for (pid_t child : children)
        if (!waitFor([&] { return kill(child, 0) != 0; }, std::chrono::seconds(3))) kill(child, SIGKILL);
}

// Runs `argv` and gives the last word of its output: dbus-send prints a reply's value there.
std::string lastWordOf(const std::vector<std::string>& argv, const fs::path& scratch) {
    pid_t pid = spawn(argv, scratch.string());
    if (pid > 0) waitpid(pid, nullptr, 0);
    std::ifstream in(scratch);
    std::string word, last;
    while (in >> word)
        last = word;
    // A reply such as `string "unix:path=/tmp/x"` ends in a quoted word, and the quotes go;
    // `uint32 512` gives 512 unchanged. The size check keeps a lone quote character from counting
    // as a pair.
    if (last.size() >= 2 && last.front() == '"' && last.back() == '"') last = last.substr(1, last.size() - 2);
    return last;
}

// Sets the desktop-wide accessibility switch. --print-reply makes dbus-send wait for the answer,
// so the call has been handled by the time this returns.
void setIsEnabled(bool enabled) {
    run({"dbus-send", "--session", "--dest=org.a11y.Bus", "--print-reply", "/org/a11y/bus",
         "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status", "string:IsEnabled",
         std::string("variant:boolean:") + (enabled ? "true" : "false")});
}

class AtspiDesktop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without Chromium nothing is started and the pids stay -1; SetUp then skips each test.
        if (access(chromiumPath, X_OK) != 0) return;
        // The process id in the name keeps test runs going on at the same time apart.
        root = fs::temp_directory_path() / ("vopra-atspi-" + std::to_string(getpid()));
        fs::create_directories(root / "home");
        // The children inherit this environment, so it must be in place before the first spawn; it
        // keeps their home, temporary and runtime files under `root`.
        setenv("HOME", (root / "home").c_str(), 1);
        setenv("TMPDIR", root.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
        // Values left from the developer's own session would lead the browser or libatspi to that
        // desktop instead of the private one.
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("AT_SPI_BUS_ADDRESS");

        // --nofork keeps the daemon under the pid that spawn returned, which teardown and the
        // stopped-bus test signal. Its address arrives on standard output, hence the file.
        busPid = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1",
                        "--address=unix:path=" + (root / "bus").string()},
                       (root / "bus.address").string());
        waitFor([] { return !firstLine((root / "bus.address").string()).empty(); });
        setenv("DBUS_SESSION_BUS_ADDRESS", firstLine((root / "bus.address").string()).c_str(), 1);

        // With -displayfd the server picks a free display number and writes it once it is ready,
        // so "99" in the file becomes DISPLAY=":99".
        xvfbPid = spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                        (root / "display").string());
        waitFor([] { return !firstLine((root / "display").string()).empty(); });
        setenv("DISPLAY", (":" + firstLine((root / "display").string())).c_str(), 1);

        launcherPid = spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately", "--a11y=1"});
        // GetAddress succeeds only when the launcher owns its bus name and answers, so exit code 0
        // serves as the sign that it is ready.
        waitFor([] {
            return run({"dbus-send", "--session", "--dest=org.a11y.Bus", "--print-reply", "/org/a11y/bus",
                        "org.a11y.Bus.GetAddress"}) == 0;
        });

        // Pages served over HTTPS (meeting hosts are HTTPS-only in Chromium), each in its own folder.
        auto page = [](const std::string& folder, const std::string& title) {
            // The server answers a folder address with its index.html, so the folder name becomes
            // the path of the page's URL.
            fs::create_directories(root / "www" / folder);
            std::ofstream(root / "www" / folder / "index.html")
                << "<html><head><title>" << title << "</title></head><body><p>" << title
                << "</p></body></html>";
        };
        page("abc-defg-hij", "Design review");
        page("notes", "Weekly sync - Zoom Meeting");
        page("plain", "Quarterly numbers");
        // A throwaway self-signed certificate for localhost; it does not match the hosts in the
        // tests, which works because Chromium is started with --ignore-certificate-errors.
        run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
             (root / "key.pem").string(), "-out", (root / "cert.pem").string(), "-days", "1", "-subj",
             "/CN=localhost"});
        // Port 0 lets the kernel choose a free port. The script prints it with an explicit flush,
        // since output to a file is buffered and serve_forever does not return.
        std::ofstream(root / "serve.py") << R"(import http.server, ssl, sys, functools
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
handler.log_message = lambda *args: None
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)";
        serverPid = spawn({"python3", (root / "serve.py").string(), (root / "www").string(),
                           (root / "cert.pem").string(), (root / "key.pem").string()},
                          (root / "port").string());
        waitFor([] { return !firstLine((root / "port").string()).empty(); });
        // Stays empty if the server did not start, which SetUp reports as a failure.
        port = firstLine((root / "port").string());

        // Taken last, when the bus address and display are already in the environment.
        provider = AtspiAccessibility::shared();
    }

    static void TearDownTestSuite() {
        stopChromium();
        // The registry daemon is started by the accessibility bus on demand, so it is found through that bus.
        registryPid = -1;
        if (launcherPid > 0) {
            // Two questions: the session bus gives the address of the accessibility bus, and that
            // bus gives the process id behind the registry's name.
            auto address = lastWordOf({"dbus-send", "--session", "--dest=org.a11y.Bus", "--print-reply",
                                       "/org/a11y/bus", "org.a11y.Bus.GetAddress"},
                                      root / "reply");
            registryPid = atoi(
                lastWordOf({"dbus-send", "--bus=" + address, "--dest=org.freedesktop.DBus", "--print-reply",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                            "string:org.a11y.atspi.Registry"},
                           root / "reply")
                    .c_str());
        }
        // A reply without a number turns into 0 through atoi, and nothing is signalled.
        if (registryPid > 0) {
            kill(registryPid, SIGTERM);
            if (!waitFor([] { return kill(registryPid, 0) != 0; }, std::chrono::seconds(3)))
                kill(registryPid, SIGKILL);
        }
        // The session bus goes last because the others were started on it. The loop holds pointers
        // so that each field can be set back to -1.
        for (pid_t* pid : {&serverPid, &launcherPid, &xvfbPid, &busPid}) {
            stopTree(*pid);
            *pid = -1;
        }
        std::error_code ignored;
        // `root` is empty when setup returned early, so there is nothing to delete.
        if (!root.empty()) fs::remove_all(root, ignored);
    }

    void SetUp() override {
        if (access(chromiumPath, X_OK) != 0)
            GTEST_SKIP() << "Chromium is not installed (" << chromiumPath << ")";
        ASSERT_FALSE(port.empty()) << "the local HTTPS server did not start";
        // One test switches accessibility off, so each starts from the enabled state whatever ran
        // before.
        setIsEnabled(true);
    }
    void TearDown() override { stopChromium(); }

    // Starts Chromium on `url`, with `host` resolving to the local server, and waits until its window shows
    // the page.
    static void startChromium(const std::string& host, const std::string& url) {
        // A test may call this twice for two pages; the earlier browser must be gone before its
        // profile is deleted and used again.
        stopChromium();
        std::error_code ignored;
        fs::remove_all(root / "profile", ignored);
        chromiumPid = spawn({chromiumPath, "--no-sandbox", "--disable-gpu", "--no-first-run",
                             "--disable-background-networking", "--disable-component-update",
                             "--disable-sync", "--force-renderer-accessibility",
                             "--ignore-certificate-errors", "--user-data-dir=" + (root / "profile").string(),
                             "--host-resolver-rules=MAP " + host + " 127.0.0.1:" + port, url});
        bool shown = waitFor([&] {
            // Asked afresh on each poll, since the browser may not be on the accessibility bus
            // yet; any error counts as "not shown yet".
            auto application = AXUIElementCreateApplication(desktop(), chromiumPid);
            AXAttributeValue windows;
            if (AXUIElementCopyAttributeValue(desktop(), application, kAXWindowsAttribute, windows) !=
                kAXErrorSuccess)
                return false;
            for (const auto& window : std::get<std::vector<AXUIElementRef>>(windows)) {
                AXAttributeValue document;
                // The whole address must match, so `url` needs its trailing slash: the server
                // redirects a folder address without one.
                if (AXUIElementCopyAttributeValue(desktop(), window, kAXDocumentAttribute, document) ==
                        kAXErrorSuccess &&
                    std::get<std::string>(document) == url)
                    return true;
            }
            return false;
        });
        ASSERT_TRUE(shown) << "Chromium did not show " << url;
    }

    // Can be called repeatedly, since the pid goes back to -1 and stopTree ignores that.
    static void stopChromium() {
        stopTree(chromiumPid);
        chromiumPid = -1;
    }

    // Sends `signal` to Chromium and every process it started.
    static void signalChromium(int signal) {
        for (pid_t pid : descendants(chromiumPid))
            kill(pid, signal);
        kill(chromiumPid, signal);
    }

    static inline fs::path root;
    static inline std::string port;
    static inline pid_t registryPid = -1, busPid = -1, xvfbPid = -1, launcherPid = -1, serverPid = -1,
                        chromiumPid = -1;
    static inline std::shared_ptr<AtspiAccessibility> provider;
    // A new Platform on each call, with the same provider behind both the accessibility and the
    // workspace side.
    static Platform desktop() {
        return Platform{.accessibility = std::make_shared<FacadeAccessibility>(provider),
                        .workspace = provider};
    }
};

TEST_F(AtspiDesktop, MeetingAddressIsFoundWithItsUrl) {
    const std::string url = "https://meet.google.com/abc-defg-hij/";
    startChromium("meet.google.com", url);

    EXPECT_TRUE(BrowserTabDetector::hasPermission(desktop()));
    // The expected title is the page's title followed by the browser's own " - Chromium".
    EXPECT_EQ(BrowserTabDetector::detectMeetingTab(desktop()),
              (BrowserMeetingTab{url, "Design review - Chromium", "Chromium"}));
}

TEST_F(AtspiDesktop, MeetingTitleIsFoundWithoutUrlAndOtherPagesAreNot) {
    // The host is no meeting service, so only the title can give the match, and the tab carries no
    // URL.
    startChromium("example.com", "https://example.com/notes/");
    EXPECT_EQ(BrowserTabDetector::detectMeetingTab(desktop()),
              (BrowserMeetingTab{std::nullopt, "Weekly sync - Zoom Meeting - Chromium", "Chromium"}));

    startChromium("example.com", "https://example.com/plain/");
    EXPECT_EQ(BrowserTabDetector::detectMeetingTab(desktop()), std::nullopt);
}

TEST_F(AtspiDesktop, AccessibilitySwitchedOffMeansNoTrustAndNoTab) {
    startChromium("meet.google.com", "https://meet.google.com/abc-defg-hij/");
    // Chromium keeps running with its meeting page open, so the missing tab comes from the switch
    // alone.
    setIsEnabled(false);
    EXPECT_FALSE(BrowserTabDetector::hasPermission(desktop()));
    EXPECT_EQ(BrowserTabDetector::detectMeetingTab(desktop()), std::nullopt);

    // Asking for permission turns the switch back on, as the next check confirms.
    EXPECT_TRUE(BrowserTabDetector::requestPermission(desktop()));
    EXPECT_TRUE(BrowserTabDetector::hasPermission(desktop()));
}

TEST_F(AtspiDesktop, WorkspaceListsChromiumAndNamesItFrontmost) {
    startChromium("example.com", "https://example.com/plain/");

    auto applications = provider->runningApplications();
    auto chromium = std::find_if(applications.begin(), applications.end(), [](const RunningApplication& app) {
        return app.processIdentifier == chromiumPid;
    });
    ASSERT_NE(chromium, applications.end());
    EXPECT_EQ(chromium->bundleIdentifier, "org.chromium.Chromium");
    EXPECT_EQ(chromium->localizedName, "Chromium");

    auto frontmost = provider->frontmostApplication();
    ASSERT_TRUE(frontmost.has_value());
    // Compares the whole record, so both queries must describe the browser alike.
    EXPECT_EQ(*frontmost, *chromium);
}

// A stopped browser holds a check for its allowance of about a second and is then named and left out; the
// frontmost query is bounded the same way. Once it runs again it is found again. libatspi's own limits would
// hold each check for up to 15 s (its grace for applications it saw start) or 0.8 s for every call of the
// walk.
TEST_F(AtspiDesktop, StoppedBrowserIsLeftOutAfterItsAllowanceAndFoundAgainOnceItRuns) {
    const std::string url = "https://meet.google.com/abc-defg-hij/";
    startChromium("meet.google.com", url);
    const BrowserMeetingTab meeting{url, "Design review - Chromium", "Chromium"};
    // Shows that the tab is detectable before the stop; otherwise an empty result later would
    // prove nothing.
    ASSERT_EQ(BrowserTabDetector::detectMeetingTab(desktop()), meeting);

    std::mutex linesMutex;
    std::vector<std::string> errLines;
    // The lock allows for lines written from another thread while the test reads the list.
    setOutputCaptureForTesting([&](OutputStream stream, std::string_view line) {
        std::lock_guard lock(linesMutex);
        if (stream == OutputStream::err) errLines.emplace_back(line);
    });
    // Declared after the list and its mutex, so it is destroyed first and the callback goes before
    // what it refers to. It also resumes the browser before TearDown, since a stopped process does
    // not act on SIGTERM until it continues.
    struct Restore {
        ~Restore() {
            setOutputCaptureForTesting({});
            signalChromium(SIGCONT);
        }
    } restore;
    // The processes stay alive and connected but answer nothing, unlike a browser that has quit.
    signalChromium(SIGSTOP);

    using Clock = std::chrono::steady_clock;
    auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    auto start = Clock::now();
    EXPECT_EQ(BrowserTabDetector::detectMeetingTab(desktop()), std::nullopt);
    auto checkTook = Clock::now() - start;
    start = Clock::now();
    provider->frontmostApplication();
    auto frontmostTook = Clock::now() - start;
    std::cout << "with Chromium stopped: check " << seconds(checkTook) << " s, frontmost query "
              << seconds(frontmostTook) << " s\n";
    // A guard against the waits that libatspi's limits allow, not a measure of speed.
    EXPECT_LT(checkTook, std::chrono::seconds(3));
    EXPECT_LT(frontmostTook, std::chrono::seconds(3));
    {
        // Exactly one line is expected although two queries ran: the stopped browser is named
        // once, not once per call.
        std::lock_guard lock(linesMutex);
        EXPECT_EQ(std::count(errLines.begin(), errLines.end(),
                             "[BrowserTabDetector] Chromium (PID " + std::to_string(chromiumPid) +
                                 ") did not answer in time; left out of this check"),
                  1);
    }

    signalChromium(SIGCONT);
    // Polled, since the resumed browser may need a moment before it answers within its allowance.
    EXPECT_TRUE(waitFor([&] { return BrowserTabDetector::detectMeetingTab(desktop()) == meeting; }));
}

// The trust check asks the session bus; a bus that does not answer means no trust within half a second, and
// questions asked while the first still waits answer at once rather than pile up behind it.
TEST_F(AtspiDesktop, StoppedSessionBusMeansNoTrustSoonAndTrustOnceItRuns) {
    // Trust has to hold first, so that the refusals below come from the stopped bus.
    ASSERT_TRUE(provider->isEnabled());
    kill(busPid, SIGSTOP);
    // Resumes the bus even if the test ends early, as later tests and teardown need it; a second
    // SIGCONT to a running process does no harm.
    struct Resume {
        ~Resume() { kill(busPid, SIGCONT); }
    } resume;
    // The first pass meets a bus that has just stopped, the second asks again while it is still
    // silent.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(provider->isEnabled());
        // A guard against libdbus's own limit of 25 s for a new connection, not a measure of speed.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
    kill(busPid, SIGCONT);
    EXPECT_TRUE(waitFor([] { return provider->isEnabled(); }));
}

// libatspi ends the process when it is used without an accessibility bus; without a desktop every answer
// must instead be "not trusted" and "nothing there". Runs in a fresh process of its own.
TEST(AtspiWithoutDesktopDeathTest, EveryAnswerIsEmptyAndTheProcessGoesOn) {
    // The threadsafe style runs the test binary again for the child, so no connection or thread
    // from earlier tests is carried over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto withoutDesktop = [] {
        // Cleared before the provider is first asked for in this process, so that it finds no
        // desktop.
        for (const char* name :
             {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "AT_SPI_BUS_ADDRESS"})
            unsetenv(name);
        auto provider = AtspiAccessibility::shared();
        FacadeAccessibility accessibility(provider);
        AXAttributeValue windows;
        bool empty = !accessibility.isProcessTrusted() && !accessibility.isProcessTrustedWithOptions(true) &&
                     provider->runningApplications().empty() && !provider->frontmostApplication() &&
                     accessibility.copyAttributeValue(accessibility.createApplication(getpid()),
                                                      kAXWindowsAttribute, windows) == kAXErrorAPIDisabled;
        // Ends the child at once, without exit handlers or static destructors, so the code
        // reflects the answers alone; 0 means that all of them were empty.
        std::_Exit(empty ? 0 : 1);
    };
    EXPECT_EXIT(withoutDesktop(), ::testing::ExitedWithCode(0), "");
}

} // namespace

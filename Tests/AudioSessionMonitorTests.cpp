#include "AudioSessionMonitor.h"

#include "AwaitSupport.h"
#include "Output.h"
#include "Platform/Platform.h"
#include "Platform/Simulated/SimulatedClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <signal.h>

using namespace vopra;

namespace {

template <class T> T await(asio::awaitable<T> task) {
    return awaitOnce(std::move(task));
}

// Polls until `condition` holds; a bound against hangs, not a timing check.
template <class Condition> bool eventually(Condition condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// A source the test feeds by hand.
struct FakeSource : SessionReportSource {
    struct Shared {
        std::mutex lock;
        std::vector<Handlers> launched;
        std::optional<std::string> failWith;
        int terminations = 0;
        int attempts = 0;
        bool retries = false; // as a sound server's source does
    };
    explicit FakeSource(std::shared_ptr<Shared> shared) : shared(std::move(shared)) {}
    BackendStatus launch(Handlers handlers) override {
        std::lock_guard guard(shared->lock);
        ++shared->attempts;
        if (shared->failWith)
            return BackendError{BackendError::Kind::unavailable, "Test", 0, *shared->failWith, {}};
        shared->launched.push_back(std::move(handlers));
        return {};
    }
    void terminate() override {
        std::lock_guard guard(shared->lock);
        ++shared->terminations;
    }
    bool retriesLaunch() const override { return shared->retries; }
    std::shared_ptr<Shared> shared;
};

struct Fixture {
    std::shared_ptr<FakeSource::Shared> shared = std::make_shared<FakeSource::Shared>();
    std::shared_ptr<AudioSessionMonitor> monitor;
    std::mutex lock;
    std::vector<AudioSessionInfo> reports;
    std::vector<std::string> errLines;

    explicit Fixture(std::shared_ptr<Clock> clock = makeSystemClock())
        : monitor(std::make_shared<AudioSessionMonitor>(
              Platform{.clock = std::move(clock), .sessionReports = [shared = shared] {
                           return std::make_unique<FakeSource>(shared);
                       }})) {
        setOutputCaptureForTesting([this](OutputStream stream, std::string_view line) {
            if (stream == OutputStream::err) errLines.emplace_back(line);
        });
    }
    ~Fixture() { setOutputCaptureForTesting(nullptr); }

    void start() {
        await(monitor->startMonitoring([this](const AudioSessionInfo& info) {
            std::lock_guard guard(lock);
            reports.push_back(info);
        }));
    }
    SessionReportSource::Handlers current() {
        std::lock_guard guard(shared->lock);
        return shared->launched.back();
    }
    // Feeds text and waits until the monitor has processed it (a ping through the strand).
    void feed(std::string_view text) {
        current().onLogOutput(text);
        await(monitor->monitoring());
    }
    size_t reportCount() {
        std::lock_guard guard(lock);
        return reports.size();
    }
};

std::string line(int id, bool active, bool recording, std::string_view extra = "") {
    return "MXCoreSession updateIsRecording ID: " + std::to_string(id) +
           ", PID = 42, BundleID = com.apple.Safari" + (active ? ", Active = YES" : "") +
           (recording ? ", Recording = YES" : "") + std::string(extra) + "\n";
}

} // namespace

TEST(AudioSessionMonitorParser, Lines) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<AudioSessionInfo> expected;
    };
    const Case cases[] = {
        {"plain",
         "<MXCoreSession> ID: 7, PID = 42, BundleID = com.apple.Safari, Active = YES, Recording = YES",
         AudioSessionInfo{7, 42, "com.apple.Safari", "com.apple.Safari", true, false, true, 5.0}},
        {"fields in another order, playing", "PID = 9, Playing = YES, BundleID = us.zoom.xos, ID: 3",
         AudioSessionInfo{3, 9, "us.zoom.xos", "us.zoom.xos", false, true, false, 5.0}},
        {"bundle ends at > and is trimmed", "ID: 1 PID = 2 BundleID =  \tcom.x.y \t> trailing, Active = YES",
         AudioSessionInfo{1, 2, "com.x.y", "com.x.y", true, false, false, 5.0}},
        {"name after the first comma, up to (",
         "ID: 1 PID = 2 BundleID = a.b, Name = sid:123, Zoom Meeting (pid 2)",
         AudioSessionInfo{1, 2, "a.b", "Zoom Meeting", false, false, false, 5.0}},
        {"name with commas", "ID: 1 PID = 2 BundleID = a.b, Name = x, Meet, Inc",
         AudioSessionInfo{1, 2, "a.b", "Meet, Inc", false, false, false, 5.0}},
        {"PID without digits", "ID: 1 PID = x BundleID = a.b", std::nullopt},
        {"no bundle", "ID: 1 PID = 2 Active = YES", std::nullopt},
        {"no session", "PID = 2 BundleID = a.b", std::nullopt},
        {"session beyond int64", "ID: 9223372036854775808 PID = 2 BundleID = a.b", std::nullopt},
        {"largest session", "ID: 9223372036854775807 PID = 2 BundleID = a.b",
         AudioSessionInfo{INT64_MAX, 2, "a.b", "a.b", false, false, false, 5.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AudioSessionMonitor::parseSessionInfo(c.text, 5.0), c.expected);
    }
}

// A long line once overflowed the stack inside std::regex's recursive matcher (found while fuzzing).
TEST(AudioSessionMonitorParser, LongLines) {
    const std::string longName(1 << 20, 'n');
    auto info = AudioSessionMonitor::parseSessionInfo(
        "ID: 1, PID = 2, BundleID = " + longName + ", Name = x, " + longName + " (pid 2), Active = YES", 5.0);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->bundleIdentifier, longName);
    EXPECT_EQ(info->appName, longName);
    EXPECT_TRUE(info->isActive);

    const std::string digits(1 << 20, '7'); // beyond int64: no report, and no crash
    EXPECT_FALSE(AudioSessionMonitor::parseSessionInfo("ID: " + digits + ", PID = 2, BundleID = a.b", 5.0));
    auto reports = AudioSessionMonitor::parseLogOutput(
        "MXCoreSession updateIsRecording ID: 3, PID = 4, BundleID = a.b, Name = c, " + longName + "\n", 5.0);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].appName, longName);
}

TEST(AudioSessionMonitor, TableAndReportRules) {
    Fixture f;
    f.start();
    ASSERT_EQ(f.shared->launched.size(), 1u);

    f.feed(line(7, true, true)); // new: stored and reported
    ASSERT_EQ(f.reportCount(), 1u);
    EXPECT_EQ(f.reports[0].sessionId, 7);
    EXPECT_EQ(f.reports[0].appName, "com.apple.Safari");
    EXPECT_EQ(await(f.monitor->activeRecordings()).size(), 1u);

    f.feed(line(7, true, true)); // same again: replaced, not reported
    EXPECT_EQ(f.reportCount(), 1u);
    f.feed(line(7, true, false)); // recording flag changes: reported, still stored
    EXPECT_EQ(f.reportCount(), 2u);
    EXPECT_TRUE(await(f.monitor->activeRecordings()).empty());
    f.feed(line(7, false, false)); // only active changes: removed without a report
    EXPECT_EQ(f.reportCount(), 2u);
    f.feed(line(7, false, false)); // unknown and inactive: reported every time
    f.feed(line(7, false, false));
    EXPECT_EQ(f.reportCount(), 4u);

    // Lines without the markers are ignored even with every field present.
    f.feed("ID: 8, PID = 1, BundleID = a.b, Active = YES, Recording = YES\n"
           "MXCoreSession somethingElse ID: 8, PID = 1, BundleID = a.b, Active = YES\n");
    EXPECT_EQ(f.reportCount(), 4u);

    // Several lines in one read keep their order.
    f.feed(line(10, true, true) + line(11, true, true, ", BundleID = ignored") + "\n\n");
    ASSERT_EQ(f.reportCount(), 6u);
    EXPECT_EQ(f.reports[4].sessionId, 10);
    EXPECT_EQ(f.reports[5].sessionId, 11);
}

TEST(AudioSessionMonitor, LinesCutAcrossReadsAndBadBytes) {
    Fixture f;
    f.start();
    std::string text = line(21, true, true);
    f.feed(text.substr(0, 20));
    f.feed(text.substr(20));
    ASSERT_EQ(f.reportCount(), 1u);
    EXPECT_EQ(f.reports[0].sessionId, 21);

    // A line that is not UTF-8 is dropped alone; its neighbour in the same read survives.
    f.feed(
        std::string("MXCoreSession updateIsRecording ID: 22 \xff\xfe PID = 1 BundleID = a.b Active = YES\n") +
        line(23, true, true));
    ASSERT_EQ(f.reportCount(), 2u);
    EXPECT_EQ(f.reports[1].sessionId, 23);

    // A last line without a line feed is parsed when the stream ends.
    std::string tail = line(24, true, true);
    tail.pop_back();
    f.feed(tail);
    EXPECT_EQ(f.reportCount(), 2u);
    f.current().onTermination();
    ASSERT_TRUE(eventually([&] { return f.reportCount() == 3; }));
    EXPECT_EQ(f.reports[2].sessionId, 24);
}

TEST(AudioSessionMonitor, MeetingApps) {
    Fixture f;
    f.start();
    f.feed("MXCoreSession updateIsRecording ID: 1, PID = 1, BundleID = org.example.recorder, Active = YES, "
           "Recording = YES\n");
    EXPECT_FALSE(await(f.monitor->hasMeetingAppRecording()));
    f.feed("MXCoreSession updateIsRecording ID: 2, PID = 2, BundleID = us.zoom.xos, Active = YES, Playing = "
           "YES\n");
    EXPECT_FALSE(await(f.monitor->hasMeetingAppRecording())); // not recording
    f.feed("MXCoreSession updateIsRecording ID: 2, PID = 2, BundleID = us.zoom.xos, Active = YES, Recording "
           "= YES\n");
    EXPECT_TRUE(await(f.monitor->hasMeetingAppRecording()));
}

TEST(AudioSessionMonitor, MeetingAppsOnLinuxDesktops) {
    const auto& bundles = AudioSessionMonitor::meetingAppBundles();
    EXPECT_EQ(bundles.size(), 27u);
    for (const char* id :
         {"us.zoom.xos", "com.hnc.Discord", "com.vopra.app.helper", "us.zoom.Zoom", "com.microsoft.Edge",
          "com.discordapp.Discord", "com.discordapp.DiscordPTB", "com.discordapp.DiscordCanary",
          "com.github.IsmaelMartinez.teams_for_linux", "com.slack.Slack", "com.google.Chrome",
          "org.mozilla.firefox", "com.brave.Browser"})
        EXPECT_TRUE(bundles.contains(id)) << id;
}

TEST(AudioSessionMonitor, Lifecycle) {
    Fixture f;
    f.start();
    auto firstCallbackReports = [&] { return f.reportCount(); };
    int secondCallbackCalls = 0;
    await(f.monitor->startMonitoring([&](const AudioSessionInfo&) { ++secondCallbackCalls; })); // ignored
    EXPECT_EQ(f.shared->launched.size(), 1u);

    f.feed(line(1, true, true));
    EXPECT_EQ(firstCallbackReports(), 1u);
    EXPECT_EQ(secondCallbackCalls, 0);

    // The stream ends by itself: restarted at once, the table survives.
    f.current().onTermination();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(f.shared->lock);
        return f.shared->launched.size() == 2;
    }));
    EXPECT_EQ(await(f.monitor->activeRecordings()).size(), 1u);
    f.feed(line(1, true, true));
    EXPECT_EQ(f.reportCount(), 1u);

    // Stop: the stream is asked to end, the table and callback are dropped; the late end notice of
    // the old stream only writes its line.
    auto old = f.current();
    await(f.monitor->stopMonitoring());
    EXPECT_EQ(f.shared->terminations, 1);
    EXPECT_FALSE(await(f.monitor->monitoring()));
    EXPECT_TRUE(await(f.monitor->activeRecordings()).empty());
    old.onTermination();
    await(f.monitor->stopMonitoring()); // idle: writes nothing
    ASSERT_TRUE(eventually([&] { return f.errLines.size() >= 7; }));
    EXPECT_EQ(f.shared->launched.size(), 2u);
    const std::vector<std::string> expected = {
        "[AudioSessionMonitor] Log stream started",
        "[AudioSessionMonitor] Started monitoring audio sessions",
        "[AudioSessionMonitor] Log stream process terminated",
        "[AudioSessionMonitor] Restarting log stream...",
        "[AudioSessionMonitor] Log stream started",
        "[AudioSessionMonitor] Stopped monitoring audio sessions",
        "[AudioSessionMonitor] Log stream process terminated",
    };
    EXPECT_EQ(f.errLines, expected);
}

TEST(AudioSessionMonitor, LaunchFailureLeavesMonitoringOnWithoutRetry) {
    Fixture f;
    f.shared->failWith = "no such tool";
    f.start();
    EXPECT_TRUE(await(f.monitor->monitoring()));
    const std::vector<std::string> expected = {
        "[AudioSessionMonitor] Failed to start log stream: no such tool",
        "[AudioSessionMonitor] Started monitoring audio sessions",
    };
    EXPECT_EQ(f.errLines, expected);
}

// The ids of this process's threads. Compared as sets: a thread that another test's work starts or ends
// meanwhile must not count as the child's reader.
std::set<std::string> threadsOfThisProcess() {
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(entry.path().filename().string());
    return ids;
}

// Whether the thread still runs code: a joined thread's entry may linger for a moment while the kernel
// releases it, but no longer as running or sleeping.
bool threadRuns(const std::string& id) {
    std::ifstream stat("/proc/self/task/" + id + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto state = line.rfind(") ");
    return state != std::string::npos && state + 2 < line.size() && line[state + 2] != 'Z' &&
           line[state + 2] != 'X';
}

TEST(ChildProcess, ReleasingItEndsTheChildAndItsReader) {
    const auto before = threadsOfThisProcess();
    std::atomic<bool> ended{false};
    // A slow handler: were the reader not joined, it would still be inside it when the object is gone.
    auto slowly = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ended = true;
    };
    auto launched = ChildProcess::launch("/bin/sleep", {"30"}, {.onOutput = {}, .onTermination = slowly});
    ASSERT_TRUE(launched.ok()) << describe(launched.error());
    const int pid = launched.value()->pid();
    std::vector<std::string> started;
    const auto during = threadsOfThisProcess();
    std::set_difference(during.begin(), during.end(), before.begin(), before.end(),
                        std::back_inserter(started));
    EXPECT_FALSE(started.empty()) << "the child's output is read on a thread of its own";
    launched.value().reset();
    EXPECT_TRUE(ended) << "the termination handler has run when the object is gone";
    for (const auto& id : started)
        EXPECT_FALSE(threadRuns(id)) << "no reader thread is left behind: " << id;
    EXPECT_NE(::kill(pid, 0), 0) << "the child has ended";
}

TEST(AudioSessionMonitor, StandInLogToolIsRestartedWhenItExits) {
    // A stand-in for the log tool: prints one report split over two writes, then exits.
    std::atomic<int> launches{0};
    auto monitor = std::make_shared<AudioSessionMonitor>(Platform{.sessionReports = [&launches] {
        ++launches;
        return std::make_unique<LogStreamSource>(
            "/bin/sh",
            std::vector<std::string>{
                "-c", "printf 'MXCoreSession updateIsRecording ID: 77, PID = 5, Bundle'; sleep 0.05; "
                      "printf 'ID = org.example.tool, Active = YES, Recording = YES\\n'"});
    }});
    std::atomic<int> reports{0};
    setOutputCaptureForTesting([](OutputStream, std::string_view) {});
    await(monitor->startMonitoring([&](const AudioSessionInfo& info) {
        if (info.sessionId == 77 && info.bundleIdentifier == "org.example.tool") ++reports;
    }));
    ASSERT_TRUE(eventually([&] { return launches >= 3; }));
    EXPECT_EQ(reports.load(), 1); // later copies of the same report change nothing
    EXPECT_EQ(await(monitor->activeRecordings()).size(), 1u);
    await(monitor->stopMonitoring());
    setOutputCaptureForTesting(nullptr);

    auto missing = std::make_shared<AudioSessionMonitor>(Platform{.sessionReports = [] {
        return std::make_unique<LogStreamSource>("/nonexistent/log", LogStreamSource::defaultArguments());
    }});
    std::vector<std::string> lines;
    setOutputCaptureForTesting([&](OutputStream, std::string_view line) { lines.emplace_back(line); });
    await(missing->startMonitoring([](const AudioSessionInfo&) {}));
    setOutputCaptureForTesting(nullptr);
    // (The first monitor's last end notice may still be arriving, so look for the line among others.)
    auto failure = std::find_if(lines.begin(), lines.end(), [](const std::string& text) {
        return text.starts_with("[AudioSessionMonitor] Failed to start log stream: ");
    });
    ASSERT_NE(failure, lines.end());
    EXPECT_NE(failure->find("/nonexistent/log"), std::string::npos) << *failure;
}

namespace {

AudioSessionInfo session(int64_t id, int64_t pid, std::string bundle, bool recording = true) {
    return AudioSessionInfo{id, pid, bundle, bundle, true, false, recording, 1.0};
}

// A monitor over a source that asks for retries, on simulated time.
struct RetryFixture : Fixture {
    std::shared_ptr<SimulatedClock> clock;
    RetryFixture() : RetryFixture(std::make_shared<SimulatedClock>()) {}
    explicit RetryFixture(std::shared_ptr<SimulatedClock> simulated)
        : Fixture(simulated), clock(std::move(simulated)) {
        shared->retries = true;
    }
    ~RetryFixture() {
        // A retry asleep on the clock holds the clock from its frame, and the clock holds the frame: wake it
        // so it ends (the monitor is stopped or gone by now) instead of leaking the pair.
        clock->advance(3600.0);
        if (monitor) await(monitor->monitoring()); // the woken retry has had its turn on the strand
    }

    int attempts() {
        std::lock_guard guard(shared->lock);
        return shared->attempts;
    }
    void setFailure(std::optional<std::string> error) {
        std::lock_guard guard(shared->lock);
        shared->failWith = std::move(error);
    }
    // Waits until the monitor sleeps before its next attempt, and says how long it sleeps.
    double nextRetryIn() {
        EXPECT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
        return clock->nextDeadlineIn();
    }
    // Lets the retry run and waits for its attempt.
    void retry() {
        int before = attempts();
        clock->advance(clock->nextDeadlineIn());
        EXPECT_TRUE(eventually([&] { return attempts() == before + 1; }));
        await(monitor->monitoring()); // the attempt's own work is done
    }
    void list(std::vector<AudioSessionInfo> sessions) {
        current().onListing(sessions);
        await(monitor->monitoring());
    }
    std::vector<std::pair<int64_t, bool>> reported() { // (session, recording), in order
        std::lock_guard guard(lock);
        std::vector<std::pair<int64_t, bool>> out;
        for (const auto& r : reports)
            out.emplace_back(r.sessionId, r.isRecording);
        return out;
    }
};

} // namespace

TEST(AudioSessionMonitorRetry, ServerOutageOfAnyLengthIsWaitedOutWithGrowingDelays) {
    RetryFixture f;
    f.start();
    f.list({session(1, 10, "org.example.a"), session(2, 20, "org.example.b")});
    EXPECT_EQ(f.reported(), (std::vector<std::pair<int64_t, bool>>{{1, true}, {2, true}}));

    // The server goes away and stays away: the delays double up to the cap, however long it lasts.
    f.setFailure("cannot reach the sound server: Connection refused");
    f.current().onTermination();
    const double expectedDelays[] = {0.5, 1, 2, 4, 4, 4, 4};
    for (double expected : expectedDelays) {
        SCOPED_TRACE(expected);
        EXPECT_DOUBLE_EQ(f.nextRetryIn(), expected);
        f.retry();
    }
    EXPECT_EQ(f.attempts(), 2 + 7); // the first launch, the immediate restart, the retries
    EXPECT_EQ(std::count(f.errLines.begin(), f.errLines.end(),
                         "[AudioSessionMonitor] Failed to start log stream: cannot reach the sound server: "
                         "Connection refused"),
              1);                                               // once per outage
    EXPECT_EQ(await(f.monitor->activeRecordings()).size(), 2u); // nothing is known until the server is back

    // Back: session 1 survived, 2 vanished, 3 is new, and number 2 now belongs to another process.
    f.setFailure(std::nullopt);
    EXPECT_DOUBLE_EQ(f.nextRetryIn(), 4);
    f.retry();
    f.list({session(1, 10, "org.example.a"), session(2, 99, "org.example.new"),
            session(3, 30, "org.example.c")});
    EXPECT_EQ(f.reported(), (std::vector<std::pair<int64_t, bool>>{
                                {1, true}, {2, true}, {2, false}, {2, true}, {3, true}}));
    {
        std::lock_guard guard(f.lock);
        EXPECT_EQ(f.reports[2].pid, 20); // the ended one is the old process's session
        EXPECT_FALSE(f.reports[2].isActive);
        EXPECT_EQ(f.reports[3].pid, 99);
    }
    auto recordings = await(f.monitor->activeRecordings());
    std::vector<int64_t> pids;
    for (const auto& r : recordings)
        pids.push_back(r.pid);
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (std::vector<int64_t>{10, 30, 99}));

    // The next outage starts again from the shortest delay.
    f.setFailure("down again");
    f.current().onTermination();
    EXPECT_DOUBLE_EQ(f.nextRetryIn(), 0.5);
    await(f.monitor->stopMonitoring());
}

TEST(AudioSessionMonitorRetry, FirstLaunchIsRetriedAndStopEndsTheRetries) {
    RetryFixture f;
    f.setFailure("no server yet");
    f.start();
    EXPECT_TRUE(await(f.monitor->monitoring()));
    EXPECT_DOUBLE_EQ(f.nextRetryIn(), 0.5);
    f.retry();
    EXPECT_DOUBLE_EQ(f.nextRetryIn(), 1);

    await(f.monitor->stopMonitoring());
    f.setFailure(std::nullopt);
    int before = f.attempts();
    f.clock->advance(10.0);
    // The woken retry resumes on the monitor's strand, ahead of this round trip through it: a stale one
    // would have launched by the time it returns.
    await(f.monitor->monitoring());
    EXPECT_EQ(f.attempts(), before);
    EXPECT_EQ(f.clock->sleepers(), 0u);
}

TEST(AudioSessionMonitorRetry, ALogToolThatCannotStartIsNotRetried) {
    auto clock = std::make_shared<SimulatedClock>();
    Fixture f(clock); // retriesLaunch() false, as for the log tool
    f.shared->failWith = "no such tool";
    f.start();
    await(f.monitor->monitoring());
    EXPECT_EQ(clock->sleepers(), 0u);
    EXPECT_EQ(f.shared->attempts, 1);
}

TEST(AudioSessionMonitorRetry, ReleasedWhileWaitingForARetry) {
    RetryFixture f;
    f.setFailure("no server");
    f.start();
    EXPECT_DOUBLE_EQ(f.nextRetryIn(), 0.5);
    std::weak_ptr<AudioSessionMonitor> weak = f.monitor;
    f.monitor.reset(); // the owner lets go without stopping: the pending retry must not keep it
    EXPECT_TRUE(weak.expired());
    f.clock->advance(1.0);
    // The retry's frame holds the clock: once the fixture holds it alone, the woken retry has run to its end.
    EXPECT_TRUE(eventually([&] { return f.clock.use_count() == 1; })) << f.clock.use_count();
    EXPECT_EQ(f.attempts(), 1);
}

#pragma once
// AudioSessionMonitor: follows which applications hold audio sessions that record. Reports come from a
// SessionReportSource (a log tool's text, parsed here, or a sound server's stream table); the active
// sessions are kept by session number, and the callback hears of new sessions and recording changes.
// An actor: every operation and the callback run on its strand.

#include "Concurrency.h"
#include "Platform/Platform.h"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vopra {

class AudioSessionMonitor : public std::enable_shared_from_this<AudioSessionMonitor> {
public:
    using Callback = std::function<void(const AudioSessionInfo&)>;

    // Reports come from the platform's session reports; retries wait on its clock.
    explicit AudioSessionMonitor(const Platform& platform);

    asio::awaitable<bool> monitoring();
    asio::awaitable<std::vector<AudioSessionInfo>> activeRecordings();
    asio::awaitable<bool> hasMeetingAppRecording();
    asio::awaitable<void> startMonitoring(Callback callback);
    asio::awaitable<void> stopMonitoring();

    // One log line to a report, or nothing when its session number, pid or bundle cannot be read.
    static std::optional<AudioSessionInfo> parseSessionInfo(std::string_view line, double date);
    // The reports in a run of whole lines, in order; lines without the session markers are skipped.
    static std::vector<AudioSessionInfo> parseLogOutput(std::string_view text, double date);

    // Reads arrive in arbitrary pieces; a line cut in two is joined before anyone parses it, and each
    // complete line is checked for UTF-8 on its own, so one bad line does not take its neighbours with it.
    // Any thread may feed it.
    class LineAssembler {
    public:
        // The whole valid lines completed by `bytes`, each with its line feed.
        std::string feed(std::string_view bytes);
        // What is left at the end of the stream, as if it ended with a line feed.
        std::string flush();

    private:
        std::mutex lock;
        std::string carry;
    };

    static const std::set<std::string>& meetingAppBundles();

private:
    void startLogStream();
    void handleProcessTermination(uint64_t generation);
    void processLogOutput(std::string_view text);
    void handleSessionUpdate(const AudioSessionInfo& info);
    void handleListing(const std::vector<AudioSessionInfo>& sessions);
    void scheduleRetry(uint64_t generation);
    static asio::awaitable<void> retryAfter(std::weak_ptr<AudioSessionMonitor> weak,
                                            std::shared_ptr<Clock> clock, uint64_t generation,
                                            std::chrono::nanoseconds delay);

    Strand strand;
    SessionReportSourceFactory makeSource;
    std::shared_ptr<Clock> clock;
    bool isMonitoring = false;
    std::unique_ptr<SessionReportSource> streamProcess;
    Callback sessionCallback;
    std::map<int64_t, AudioSessionInfo> sessionStates;
    uint64_t streamGeneration = 0; // a stale stream's end must not touch a newer one
    // Retries of a source that asks for them: the delay doubles up to the cap and starts over once a
    // launch succeeds; the failure is written once per outage.
    std::chrono::nanoseconds retryDelay = firstRetryDelay;
    bool launchFailing = false;

public:
    static constexpr std::chrono::nanoseconds firstRetryDelay = std::chrono::milliseconds(500);
    static constexpr std::chrono::nanoseconds maxRetryDelay = std::chrono::seconds(4);
};

} // namespace vopra

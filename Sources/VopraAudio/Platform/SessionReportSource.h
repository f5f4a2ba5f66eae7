#pragma once
// Where reports about applications' audio sessions come from. One launched source is one stream: a log
// tool's output (text to parse), or a sound server's stream table (reports already built). A source that
// ends (process exit, lost server) calls onTermination once; the monitor then launches a fresh one, and
// when that fails it tries again later only if the source says so (a sound server comes back after an
// outage; a log tool that cannot be started does not).

#include "Platform/BackendError.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vopra {

struct AudioSessionInfo {
    int64_t sessionId = 0;
    int64_t pid = 0;
    std::string bundleIdentifier;
    std::string appName;
    bool isActive = false;
    bool isPlaying = false;
    bool isRecording = false;
    double timestamp = 0.0; // seconds since 1970-01-01 UTC

    friend bool operator==(const AudioSessionInfo&, const AudioSessionInfo&) = default;
};

class SessionReportSource {
public:
    struct Handlers {
        std::function<void(std::string_view bytes)> onLogOutput; // raw reads, any thread
        std::function<void(const AudioSessionInfo& report)> onReport;
        // Every session there is right after the stream began; a session the monitor holds that is not in
        // it has ended while no stream ran. Reports after it are changes.
        std::function<void(const std::vector<AudioSessionInfo>& sessions)> onListing;
        std::function<void()> onTermination;
    };
    virtual ~SessionReportSource() = default;
    // Whether a failed launch is worth trying again after a while.
    virtual bool retriesLaunch() const { return false; }
    // Starts the stream; on failure calls no handler.
    virtual BackendStatus launch(Handlers handlers) = 0;
    // Asks the stream to end; onTermination still follows.
    virtual void terminate() = 0;
};

using SessionReportSourceFactory = std::function<std::unique_ptr<SessionReportSource>()>;

} // namespace vopra

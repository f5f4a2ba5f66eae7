#include "CLI.h"

#include "AwaitSupport.h"
#include "Output.h"
#include "Platform/Simulated/SimulatedPlatform.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

using namespace vopra;
using namespace vopra::cli;

namespace {

// One command loop on the simulated platform: request lines in, the lines it wrote out.
class Transcript {
public:
    explicit Transcript(CLIServices services = {}) : platform(mainQueue.get_executor()) {
        platform.install();
        setOutputCaptureForTesting([this](OutputStream stream, std::string_view line) {
            std::lock_guard guard(mutex);
            (stream == OutputStream::out ? out : err).emplace_back(line);
        });
        loop = std::make_shared<AudioCLI>(std::move(services));
    }
    ~Transcript() {
        awaitOn(mainQueue, loop->shutdown());
        setOutputCaptureForTesting({});
    }

    // Handles the lines one after another, as the input loop does, and returns what reached stdout.
    std::vector<std::string> run(const std::vector<std::string>& lines) {
        for (const auto& line : lines) awaitOn(mainQueue, loop->handleMessage(line));
        std::lock_guard guard(mutex);
        return std::exchange(out, {});
    }
    std::vector<std::string> diagnostics() {
        std::lock_guard guard(mutex);
        return err;
    }

private:
    asio::io_context mainQueue;
    SimulatedPlatform platform;
    std::mutex mutex;
    std::vector<std::string> out, err;
    std::shared_ptr<AudioCLI> loop;
};

} // namespace

TEST(CommandLoop, RepliesInRequestOrderWithTheirIds) {
    Transcript transcript;
    const std::vector<std::string> expected = {
        R"({"id":"1","type":"response","payload":{"pong":true,"version":"1.0.0"}})",
        R"({"id":"2","type":"response","payload":{"success":true}})",
        R"({"id":"3","type":"response","payload":{"isActive":false,"microphoneEnabled":true,"systemAudioEnabled":true,"agcEnabled":true,"vadEnabled":false}})",
        R"({"id":"unknown","type":"error","payload":{"message":"Failed to parse message: parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: 'no'"}})",
        R"({"id":"unknown","type":"error","payload":{"message":"Failed to parse message: unknown command \"frobnicate\""}})",
        R"({"id":"6","type":"response","payload":{"success":true,"recordings":[]}})",
    };
    EXPECT_EQ(transcript.run({
                  R"({"id":"1","command":"ping"})",
                  R"({"id":"2","command":"setConfig","config":{"enableVAD":false}})",
                  R"({"id":"3","command":"getStatus"})",
                  "not json",
                  R"({"id":"5","command":"frobnicate"})",
                  R"({"id":"6","command":"getActiveRecordings"})",
              }),
              expected);
}

TEST(CommandLoop, AHandlerThatFailsUnexpectedlyStillGetsExactlyOneReply) {
    CLIServices services;
    services.sessionReports = []() -> std::unique_ptr<SessionReportSource> {
        throw std::runtime_error("the session report source could not be made");
    };
    Transcript transcript(std::move(services));
    const std::vector<std::string> expected = {
        R"({"id":"7","type":"error","payload":{"message":"the session report source could not be made"}})",
        R"({"id":"8","type":"response","payload":{"pong":true,"version":"1.0.0"}})",
    };
    EXPECT_EQ(transcript.run({R"({"id":"7","command":"startAudioSessionMonitor"})", R"({"id":"8","command":"ping"})"}),
              expected);
    const auto diagnostics = transcript.diagnostics();
    EXPECT_NE(std::find(diagnostics.begin(), diagnostics.end(),
                        "[CLI] startAudioSessionMonitor failed: the session report source could not be made"),
              diagnostics.end());
}

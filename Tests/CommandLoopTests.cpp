#include "CLI.h"

#include "AwaitSupport.h"
#include "Output.h"
#include "Platform/Simulated/SimulatedPlatform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <unistd.h>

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
        // A microphone watchdog asleep on the simulated clock holds its frame until the clock moves.
        platform.clock->advance(3600.0);
        mainQueue.restart();
        mainQueue.run_for(std::chrono::milliseconds(5));
        setOutputCaptureForTesting({});
    }

    // Handles the lines one after another, as the input loop does, and returns what reached stdout.
    std::vector<std::string> run(const std::vector<std::string>& lines) {
        for (const auto& line : lines) awaitOn(mainQueue, loop->handleMessage(line));
        std::lock_guard guard(mutex);
        return std::exchange(out, {});
    }
    // Handles the lines and leaves what they wrote for `awaitMessages`.
    void send(const std::vector<std::string>& lines) {
        for (const auto& line : lines) awaitOn(mainQueue, loop->handleMessage(line));
    }
    std::vector<std::string> diagnostics() {
        std::lock_guard guard(mutex);
        return err;
    }
    // Messages written since the last call, once there are `count` of them (what there is after ten
    // seconds). The microphone's diagnostics share stdout and begin with "[": the host skips them, and so
    // does this.
    std::vector<std::string> awaitMessages(size_t count) {
        auto messages = [this] {
            std::vector<std::string> found;
            std::copy_if(out.begin(), out.end(), std::back_inserter(found),
                         [](const std::string& line) { return !line.starts_with("["); });
            return found;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard guard(mutex);
                if (messages().size() >= count) break;
            }
            mainQueue.restart();
            mainQueue.run_for(std::chrono::milliseconds(1));
        }
        std::lock_guard guard(mutex);
        auto found = messages();
        out.clear();
        return found;
    }
    // Runs the main queue until `done` holds; false after ten seconds.
    bool waitFor(const std::function<bool()>& done) { return runUntil(mainQueue, done); }

private:
    asio::io_context mainQueue;

public:
    SimulatedPlatform platform;

private:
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

TEST(CommandLoop, ARecordedSessionFromStartToStop) {
    namespace fs = std::filesystem;
    const fs::path caches = fs::temp_directory_path() / ("vopra-commandloop-" + std::to_string(::getpid()));
    fs::remove_all(caches);
    ::setenv("XDG_CACHE_HOME", caches.c_str(), 1);
    struct Cleanup {
        fs::path caches;
        ~Cleanup() {
            ::unsetenv("XDG_CACHE_HOME");
            fs::remove_all(caches);
        }
    } cleanup{caches};

    Transcript transcript;
    auto& sim = transcript.platform;
    const auto mic = sim.hardware->addDevice({.name = "Built-in Mic", .nominalSampleRate = 16000});
    const auto speakers = sim.hardware->addDevice({.name = "Speakers", .isInput = false, .isOutput = true});
    sim.hardware->setDefaultInputDevice(mic);
    sim.hardware->setDefaultOutputDevice(speakers);
    sim.hardware->setTapFormat(AudioStreamBasicDescription{
        16000, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 4, 1, 4, 1, 32, 0});
    sim.hardware->setAggregateSampleRate(16000);

    // The system clock, as the identifier's: time() reads a coarser clock that can lag it by a tick.
    auto wholeSeconds = [] {
        return std::floor(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    };
    const double before = wholeSeconds();
    transcript.send({R"({"id":"1","command":"start","config":{"enableAGC":false,"enableVAD":false,"enableAEC":false}})"});
    const double after = wholeSeconds();
    EXPECT_EQ(transcript.awaitMessages(1),
              std::vector<std::string>{R"({"id":"1","type":"response","payload":{"success":true}})"});
    ASSERT_TRUE(transcript.waitFor([&] {
        const auto engine = sim.engines->latest();
        return engine && engine->isRunning() && engine->tapInstalled() && sim.hardware->runningIOProcs() == 1;
    }));

    // A microphone buffer, then an empty one from system audio: each gives a level and an audio event.
    ASSERT_TRUE(sim.engines->latest()->deliver({{0.5f, -0.5f, 0.5f, -0.5f}}, 2'000'000'000));
    auto events = transcript.awaitMessages(2);
    sim.hardware->deliverIOCycle(*sim.hardware->liveAggregateDevices().begin(), {0.5f, 0.5f, 0.5f}, 4, 16000);
    for (auto& line : transcript.awaitMessages(2)) events.push_back(line);
    events.push_back("-- stop --");
    transcript.send({R"({"id":"2","command":"stop"})"});
    for (auto& line : transcript.awaitMessages(2)) events.push_back(line);

    // The session's identifier is the start's time, which the recording files are named after.
    std::string sessionId;
    for (const auto& entry : fs::directory_iterator(caches / "vopra" / "audio-recordings")) {
        std::smatch match;
        const std::string name = entry.path().filename().string();
        ASSERT_TRUE(std::regex_match(name, match, std::regex(R"(vopra-audio-(.{20})-mic\.m4a)"))) << name;
        sessionId = match[1];
    }
    std::tm tm{};
    ASSERT_TRUE(strptime(sessionId.c_str(), "%Y-%m-%dT%H-%M-%SZ", &tm)) << sessionId;
    const double started = double(timegm(&tm));
    EXPECT_GE(started, before);
    EXPECT_LE(started, after);

    // Events carry fresh identifiers of their own.
    const std::regex eventId(R"(^\{"id":"[0-9A-F-]{36}","type":"event")");
    for (auto& line : events) line = std::regex_replace(line, eventId, R"({"id":"E","type":"event")");
    std::string micPath = (caches / "vopra" / "audio-recordings" / ("vopra-audio-" + sessionId + "-mic.m4a")).string();
    micPath = std::regex_replace(micPath, std::regex("/"), R"(\/)");
    // The system recording got nothing and is gone.
    const std::vector<std::string> expected = {
        R"({"id":"E","type":"event","payload":{"type":"level","data":{"rms":0.5,"peak":0.5,"source":"microphone"}}})",
        R"({"id":"E","type":"event","payload":{"type":"audio","data":{"source":"microphone","timestamp":2,"sampleCount":4,"rms":0.5,"peak":0.5,"data":"\/z8BwP8\/AcA="}}})",
        R"({"id":"E","type":"event","payload":{"type":"level","data":{"rms":0,"peak":0,"source":"systemAudio"}}})",
        R"({"id":"E","type":"event","payload":{"type":"audio","data":{"source":"systemAudio","timestamp":1,"sampleCount":0,"rms":0,"peak":0,"data":""}}})",
        "-- stop --",
        R"({"id":"2","type":"response","payload":{"success":true,"outputURLs":{"mic":")" + micPath + R"("}}})",
        R"({"id":"E","type":"event","payload":{"type":"recorded","data":{"sessionId":")" + sessionId + R"(","outputURLs":{"mic":")" + micPath + R"("}}}})",
    };
    EXPECT_EQ(events, expected);
}

#include "CLI.h"

#include "AwaitSupport.h"
#include "Output.h"
#include "Support/SimulatedPlatform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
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
    explicit Transcript(SessionReportSourceFactory sessionReports = {}) : platform(mainQueue.get_executor()) {
        setOutputCaptureForTesting([this](OutputStream stream, std::string_view line) {
            std::lock_guard guard(mutex);
            (stream == OutputStream::out ? out : err).emplace_back(line);
        });
        Platform providers = platform.platform();
        if (sessionReports) providers.sessionReports = std::move(sessionReports);
        loop = std::make_shared<AudioCLI>(std::move(providers));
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
        for (const auto& line : lines)
            awaitOn(mainQueue, loop->handleMessage(line));
        std::lock_guard guard(mutex);
        return std::exchange(out, {});
    }
    // Starts handling `line` without waiting for its reply; the reply comes out through `awaitMessages`.
    std::future<void> begin(const std::string& line) {
        return asio::co_spawn(mainQueue, loop->handleMessage(line), asio::use_future);
    }
    // Handles the lines and leaves what they wrote for `awaitMessages`.
    void send(const std::vector<std::string>& lines) {
        for (const auto& line : lines)
            awaitOn(mainQueue, loop->handleMessage(line));
    }
    std::vector<std::string> diagnostics() {
        std::lock_guard guard(mutex);
        return err;
    }
    // Messages written since the last call, once there are `count` of them (what there is after ten
    // seconds). The microphone's diagnostics share stdout and begin with "[": the host skips them, and so
    // does this.
    std::vector<std::string> awaitMessages(size_t count) {
        auto isMessage = [](const std::string& line) { return !line.starts_with("["); };
        auto messages = [&] {
            std::vector<std::string> found;
            std::copy_if(out.begin(), out.end(), std::back_inserter(found), isMessage);
            return found;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                // Counted, not copied: a copy of a thousand audio events per millisecond under the lock
                // starves the writers.
                std::lock_guard guard(mutex);
                if (size_t(std::count_if(out.begin(), out.end(), isMessage)) >= count) break;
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
        R"({"id":"1","type":"response","payload":{"pong":true,"version":")" VOPRA_AUDIO_VERSION R"("}})",
        R"({"id":"2","type":"response","payload":{"success":true}})",
        R"({"id":"3","type":"response","payload":{"isActive":false,"microphoneEnabled":true,"systemAudioEnabled":true,"agcEnabled":true,"vadEnabled":false}})",
        R"({"id":"unknown","type":"error","payload":{"message":"Failed to parse message: parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: 'no'"}})",
        R"({"id":"unknown","type":"error","payload":{"message":"Failed to parse message: unknown command \"frobnicate\""}})",
        R"({"id":"6","type":"response","payload":{"success":true,"recordings":[]}})",
        R"({"id":"7","type":"error","payload":{"message":"Invalid config: \"sampleRate\" must be from 8000 to 192000 Hz, but is 4000"}})",
        R"({"id":"8","type":"response","payload":{"isActive":false,"microphoneEnabled":true,"systemAudioEnabled":true,"agcEnabled":true,"vadEnabled":false}})",
    };
    EXPECT_EQ(transcript.run({
                  R"({"id":"1","command":"ping"})",
                  R"({"id":"2","command":"setConfig","config":{"enableVAD":false}})",
                  R"({"id":"3","command":"getStatus"})",
                  "not json",
                  R"({"id":"5","command":"frobnicate"})",
                  R"({"id":"6","command":"getActiveRecordings"})",
                  // Refused as a whole: the flag beside the rate is not applied either.
                  R"({"id":"7","command":"setConfig","config":{"enableVAD":true,"sampleRate":4000}})",
                  R"({"id":"8","command":"getStatus"})",
              }),
              expected);
}

TEST(CommandLoop, AHandlerThatFailsUnexpectedlyStillGetsExactlyOneReply) {
    Transcript transcript([]() -> std::unique_ptr<SessionReportSource> {
        throw std::runtime_error("the session report source could not be made");
    });
    const std::vector<std::string> expected = {
        R"({"id":"7","type":"error","payload":{"message":"the session report source could not be made"}})",
        R"({"id":"8","type":"response","payload":{"pong":true,"version":")" VOPRA_AUDIO_VERSION R"("}})",
    };
    EXPECT_EQ(transcript.run(
                  {R"({"id":"7","command":"startAudioSessionMonitor"})", R"({"id":"8","command":"ping"})"}),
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
        return std::floor(
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    };
    const double before = wholeSeconds();
    transcript.send(
        {R"({"id":"1","command":"start","config":{"enableAGC":false,"enableVAD":false,"enableAEC":false}})"});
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
    sim.hardware->deliverTornIOCycle(*sim.hardware->liveAggregateDevices().begin(), {0.5f, 0.5f, 0.5f}, 4,
                                     16000);
    for (auto& line : transcript.awaitMessages(2))
        events.push_back(line);
    events.push_back("-- stop --");
    transcript.send({R"({"id":"2","command":"stop"})"});
    for (auto& line : transcript.awaitMessages(2))
        events.push_back(line);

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
    for (auto& line : events)
        line = std::regex_replace(line, eventId, R"({"id":"E","type":"event")");
    std::string micPath =
        (caches / "vopra" / "audio-recordings" / ("vopra-audio-" + sessionId + "-mic.m4a")).string();
    micPath = std::regex_replace(micPath, std::regex("/"), R"(\/)");
    // The system recording got nothing and is gone.
    const std::vector<std::string> expected = {
        R"({"id":"E","type":"event","payload":{"type":"level","data":{"rms":0.5,"peak":0.5,"source":"microphone"}}})",
        R"({"id":"E","type":"event","payload":{"type":"audio","data":{"source":"microphone","timestamp":2,"sampleCount":4,"rms":0.5,"peak":0.5,"data":"\/z8BwP8\/AcA="}}})",
        R"({"id":"E","type":"event","payload":{"type":"level","data":{"rms":0,"peak":0,"source":"systemAudio"}}})",
        R"({"id":"E","type":"event","payload":{"type":"audio","data":{"source":"systemAudio","timestamp":1,"sampleCount":0,"rms":0,"peak":0,"data":""}}})",
        "-- stop --",
        R"({"id":"2","type":"response","payload":{"success":true,"outputURLs":{"mic":")" + micPath +
            R"("}}})",
        R"({"id":"E","type":"event","payload":{"type":"recorded","data":{"sessionId":")" + sessionId +
            R"(","outputURLs":{"mic":")" + micPath + R"("}}}})",
    };
    EXPECT_EQ(events, expected);
}

namespace {

// Recordings go to a caches folder of the test's own, removed at the end.
struct PrivateCaches {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("vopra-commandloop-" + std::to_string(::getpid()));
    PrivateCaches() {
        std::filesystem::remove_all(path);
        ::setenv("XDG_CACHE_HOME", path.c_str(), 1);
    }
    ~PrivateCaches() {
        ::unsetenv("XDG_CACHE_HOME");
        std::filesystem::remove_all(path);
    }
};

// Starts a session with `config` on a microphone of `rateHz` and waits for its tap.
void startMicrophoneSession(Transcript& transcript, const std::string& config, double rateHz) {
    auto& sim = transcript.platform;
    const auto mic = sim.hardware->addDevice({.name = "Built-in Mic", .nominalSampleRate = rateHz});
    sim.hardware->setDefaultInputDevice(mic);
    transcript.send({R"({"id":"1","command":"start","config":)" + config + "}"});
    EXPECT_EQ(transcript.awaitMessages(1),
              std::vector<std::string>{R"({"id":"1","type":"response","payload":{"success":true}})"});
    ASSERT_TRUE(transcript.waitFor([&] {
        const auto engine = sim.engines->latest();
        return engine && engine->isRunning() && engine->tapInstalled();
    }));
}

std::string eventType(const std::string& line) {
    return nlohmann::json::parse(line)["payload"]["type"];
}

} // namespace

TEST(CommandLoop, AStalledDiskGivesOneErrorEventWhileEventsFlowAndTheFileKeepsWhatWasQueued) {
    PrivateCaches caches;
    Transcript transcript;
    auto& sim = transcript.platform;
    // At 48 kHz the recorder needs no converter, which would swallow its first buffers before the writer.
    startMicrophoneSession(
        transcript,
        R"({"sampleRate":48000,"enableSystemAudio":false,"enableAGC":false,"enableVAD":false,"enableAEC":false})",
        48000);

    sim.aacFiles->blockWrites(true);
    // Released whatever happens: the recorder's stop at the end would otherwise wait for the disk forever.
    struct Release {
        SimulatedAacFiles& files;
        ~Release() { files.blockWrites(false); }
    } release{*sim.aacFiles};
    const size_t fits =
        size_t(48000 * AACRecorder::kQueueSeconds) / 960; // counting the one stuck in the writer
    const size_t delivered = fits + 50;
    // In pieces of a second, waiting for each piece's events, as a sound card would deliver: the capture's
    // own ring holds a few seconds, not the whole burst.
    std::vector<std::string> lines;
    const size_t piece = 50;
    for (size_t i = 0; i < delivered; ++i) {
        ASSERT_TRUE(
            sim.engines->latest()->deliver({std::vector<float>(960, 0.25f)}, 1'000'000'000 + i * 20'000'000));
        if ((i + 1) % piece == 0) {
            auto more = transcript.awaitMessages(2 * (i + 1) - std::min(lines.size(), 2 * (i + 1)));
            lines.insert(lines.end(), more.begin(), more.end());
        }
    }
    auto last = transcript.awaitMessages(2 * delivered + 1 - std::min(lines.size(), 2 * delivered + 1));
    lines.insert(lines.end(), last.begin(), last.end());
    size_t audio = 0;
    std::vector<std::string> errors;
    for (const auto& line : lines) {
        const auto type = eventType(line);
        if (type == "audio") ++audio;
        if (type == "error") errors.push_back(nlohmann::json::parse(line)["payload"]["data"]["message"]);
    }
    EXPECT_EQ(audio, delivered);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(
        std::regex_match(errors[0], std::regex("Recording of the microphone is losing audio: writing to "
                                               "/.*-mic\\.m4a fell 10\\.0 s behind")))
        << errors[0];

    sim.aacFiles->blockWrites(false);
    transcript.send({R"({"id":"2","command":"stop"})"});
    const auto stopped = transcript.awaitMessages(2);
    ASSERT_EQ(stopped.size(), 2u);
    EXPECT_NE(stopped[0].find(R"("outputURLs":{"mic":)"), std::string::npos) << stopped[0];
    // Everything queued before the queue filled, and nothing after.
    EXPECT_EQ(sim.aacFiles->latest()->allSamples().size(), fits * 960);
}

TEST(CommandLoop, ABufferGivesItsVoiceEventsThenOneLevelThenItsAudioWithTheSameLevels) {
    PrivateCaches caches;
    Transcript transcript;
    auto& sim = transcript.platform;
    startMicrophoneSession(
        transcript,
        R"({"enableSystemAudio":false,"enableAGC":false,"enableVAD":true,"enableAEC":false,"enableAACRecording":false})",
        16000);

    // 1024 samples are two detector frames of 512.
    std::vector<float> samples(1024);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * float(std::sin(0.07 * double(i))) * float(i % 7) / 7.0f;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(sim.engines->latest()->deliver({samples}, 1'000'000'000 + i * 64'000'000));
    const auto events = transcript.awaitMessages(12);
    std::vector<std::string> types;
    for (const auto& line : events)
        types.push_back(eventType(line));
    const std::vector<std::string> perBuffer = {"vad", "vad", "level", "audio"};
    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i)
        expected.insert(expected.end(), perBuffer.begin(), perBuffer.end());
    ASSERT_EQ(types, expected);
    for (size_t b = 0; b < 3; ++b) {
        SCOPED_TRACE(b);
        const auto level = nlohmann::json::parse(events[4 * b + 2])["payload"]["data"];
        const auto audio = nlohmann::json::parse(events[4 * b + 3])["payload"]["data"];
        EXPECT_EQ(level["rms"], audio["rms"]);
        EXPECT_EQ(level["peak"], audio["peak"]);
        EXPECT_EQ(audio["sampleCount"], 1024);
    }
}

TEST(CommandLoop, ABrowserCheckWaitingOnTheBrowserLeavesTheEventsFlowing) {
    PrivateCaches caches;
    Transcript transcript;
    auto& sim = transcript.platform;
    startMicrophoneSession(
        transcript,
        R"({"enableSystemAudio":false,"enableAGC":false,"enableVAD":false,"enableAEC":false,"enableAACRecording":false})",
        16000);
    sim.desktop->addApplication(5, "com.google.Chrome",
                                {SimulatedNode::make("w", DesktopRole::frame)
                                     ->documentAddress("https://zoom.us/j/1")
                                     ->name("Zoom Meeting")});
    sim.desktop->holdReads(true);
    // Let go whatever happens: a check that held the loop would otherwise never end.
    struct Release {
        SimulatedDesktop& desktop;
        ~Release() { desktop.holdReads(false); }
    } release{*sim.desktop};

    // As the input loop does, the next line waits for this one's reply.
    auto check = transcript.begin(R"({"id":"c","command":"checkBrowserMeetingTab"})");
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(
            sim.engines->latest()->deliver({std::vector<float>(320, 0.1f)}, 1'000'000'000 + i * 20'000'000));
    std::vector<std::string> types;
    for (const auto& line : transcript.awaitMessages(10))
        types.push_back(eventType(line));
    EXPECT_EQ(types, (std::vector<std::string>{"level", "audio", "level", "audio", "level", "audio", "level",
                                               "audio", "level", "audio"}));
    EXPECT_EQ(check.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    sim.desktop->holdReads(false);
    EXPECT_EQ(
        transcript.awaitMessages(1),
        std::vector<std::string>{
            R"({"id":"c","type":"response","payload":{"found":true,"url":"https:\/\/zoom.us\/j\/1","title":"Zoom Meeting","browser":"Chrome","permissionGranted":true}})"});
    ASSERT_TRUE(transcript.waitFor(
        [&] { return check.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(transcript.run({R"({"id":"f","command":"getFrontmostApp"})"}),
              std::vector<std::string>{R"({"id":"f","type":"response","payload":{"success":true}})"});
}

#include "AACRecorder.h"

#include "AwaitSupport.h"
#include "Output.h"
#include "Support/SimulatedPlatform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sys/stat.h>
#include <thread>

using namespace vopra;
namespace fs = std::filesystem;

namespace {

template <class T> T await(asio::awaitable<T> task) {
    return awaitOnce(std::move(task));
}

struct Fixture {
    asio::io_context mainQueue;
    SimulatedPlatform sim{mainQueue.get_executor()};
    fs::path caches = fs::temp_directory_path() / ("vopra-recorder-" + std::to_string(::getpid()));
    std::vector<std::string> errLines;

    Fixture() {
        fs::remove_all(caches);
        ::setenv("XDG_CACHE_HOME", caches.c_str(), 1);
        setOutputCaptureForTesting([this](OutputStream stream, std::string_view line) {
            if (stream == OutputStream::err) errLines.emplace_back(line);
        });
    }
    ~Fixture() {
        setOutputCaptureForTesting(nullptr);
        fs::remove_all(caches);
    }
    std::shared_ptr<AACRecorder> recorder(double rate, const std::string& session = "2025-03-07T14-05-09Z") {
        return AACRecorder::createWithDefaultPath(sim.platform(), session, AudioSourceType::microphone, rate);
    }
    bool logged(const std::string& line) const {
        return std::find(errLines.begin(), errLines.end(), line) != errLines.end();
    }
};

std::vector<float> sine(double frequency, double rate, size_t count, size_t offset = 0) {
    std::vector<float> out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = float(0.5 * std::sin(2 * M_PI * frequency * double(i + offset) / rate));
    return out;
}

} // namespace

TEST(AACRecorder, EncoderRatesAndConverterLine) {
    struct Case {
        double rate, encoder;
        bool resamples;
    };
    for (auto c : {Case{8000, 32000, true}, Case{16000, 32000, true}, Case{22050, 44100, true},
                   Case{24000, 48000, true}, Case{32000, 32000, false}, Case{44100, 44100, false},
                   Case{48000, 48000, false}, Case{12345, 32000, true}}) {
        SCOPED_TRACE(c.rate);
        Fixture f;
        auto recorder = f.recorder(c.rate);
        EXPECT_EQ(recorder->encoderRate(), c.encoder);
        await(recorder->start());
        const std::string line =
            "AACRecorder (microphone): Resampling from " +
            (c.rate == 12345 ? std::string("12345.0") : std::to_string(int(c.rate)) + ".0") + "Hz to " +
            std::to_string(int(c.encoder)) + ".0Hz for AAC encoding";
        EXPECT_EQ(f.logged(line), c.resamples) << line;
        // The facade takes mono only, so the file's settings are rate and bit rate.
        const auto settings = f.sim.aacFiles->latest()->settings();
        EXPECT_EQ(settings.sampleRate, c.encoder);
        EXPECT_EQ(settings.bitRate, 64000);
        await(recorder->stop());
    }
}

TEST(AACRecorder, FileLocation) {
    Fixture f;
    auto folder = f.caches / "vopra" / "audio-recordings";
    auto recorder =
        AACRecorder::createWithDefaultPath(f.sim.platform(), "a/b/c", AudioSourceType::systemAudio, 16000);
    EXPECT_EQ(recorder->getOutputURL(), (folder / "vopra-audio-a-b-c-sys.m4a").string());
    // An old file at the location is removed before the recorder is returned.
    std::ofstream(folder / "vopra-audio-s-mic.m4a") << "old";
    auto again =
        AACRecorder::createWithDefaultPath(f.sim.platform(), "s", AudioSourceType::microphone, 16000);
    EXPECT_FALSE(fs::exists(again->getOutputURL()));

    ::unsetenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(AACRecorder::cachesDirectory(), std::string(home) + "/.cache");
}

TEST(AACRecorder, PresentationTimesAtTheEncoderRate) {
    Fixture f;
    auto recorder = f.recorder(48000);
    await(recorder->appendSamples(std::vector<float>(480, 0.1f))); // before start: dropped
    await(recorder->start());
    for (int i = 0; i < 3; ++i)
        await(recorder->appendSamples(std::vector<float>(480, 0.1f)));
    await(recorder->start()); // already recording: nothing resets
    await(recorder->stop());
    await(recorder->appendSamples(std::vector<float>(480, 0.1f))); // after stop: dropped
    auto writes = f.sim.aacFiles->latest()->writes();
    ASSERT_EQ(writes.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(writes[i].startFrame, 480 * i);
        EXPECT_EQ(writes[i].samples.size(), 480u);
    }
    EXPECT_TRUE(
        f.logged("AACRecorder (microphone): Successfully finished writing (1440 samples, 1440 sample time)"));
    EXPECT_TRUE(fs::exists(recorder->getOutputURL()));
}

TEST(AACRecorder, ResampledStreamIsContinuousAndComplete) {
    // 1 s of a 440 Hz sine at 16 kHz in 320-sample appends must come out as 1 s of the same sine at
    // 32 kHz: no repeated input, no gaps between buffers, the converter's tail flushed at stop.
    Fixture f;
    auto recorder = f.recorder(16000);
    await(recorder->start());
    for (size_t offset = 0; offset < 16000; offset += 320)
        await(recorder->appendSamples(sine(440, 16000, 320, offset)));
    await(recorder->stop());
    auto writes = f.sim.aacFiles->latest()->writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(f.sim.aacFiles->latest()->settings().sampleRate, 32000u);
    int64_t expectedStart = 0;
    for (const auto& w : writes) {
        EXPECT_EQ(w.startFrame, expectedStart);
        expectedStart += int64_t(w.samples.size());
    }
    EXPECT_NEAR(double(expectedStart), 32000.0, 2.0);

    auto out = f.sim.aacFiles->latest()->allSamples();
    // Find the converter's delay, then compare with the ideal sine away from the edges.
    size_t bestDelay = 0;
    double bestError = 1e9;
    for (size_t delay = 0; delay < 200; ++delay) {
        double error = 0;
        for (size_t i = 1000; i < 2000; ++i)
            error += std::fabs(out[i] - 0.5 * std::sin(2 * M_PI * 440 * double(i - delay) / 32000));
        if (error < bestError) bestError = error, bestDelay = delay;
    }
    double worst = 0;
    for (size_t i = 200; i + 200 < out.size(); ++i)
        worst = std::max(worst,
                         std::fabs(out[i] - 0.5 * std::sin(2 * M_PI * 440 * double(i - bestDelay) / 32000)));
    EXPECT_LT(worst, 0.01) << "delay " << bestDelay;
}

TEST(AACRecorder, NothingWrittenLeavesNoFile) {
    Fixture f;
    auto recorder = f.recorder(16000);
    await(recorder->start());
    EXPECT_TRUE(fs::exists(recorder->getOutputURL())); // the writer opened it
    await(recorder->stop());
    // The writer created the file at start, so stop has to delete it again when no sample arrived.
    EXPECT_FALSE(fs::exists(recorder->getOutputURL()));
    EXPECT_TRUE(f.logged("AACRecorder (microphone): No samples written, skipping file creation"));
    EXPECT_TRUE(f.logged("AACRecorder (microphone): finishWriting completed (status: 2)"));
}

TEST(AACRecorder, Failures) {
    {
        Fixture f;
        f.sim.aacFiles->failOpen(BackendError{}); // a failure that says nothing
        auto recorder = f.recorder(48000);
        try {
            await(recorder->start());
            ADD_FAILURE() << "start should fail";
        } catch (const AACRecorderError& error) {
            EXPECT_EQ(error.errorDescription(), "Failed to start writing: Unknown");
        }
        await(recorder->appendSamples(std::vector<float>(10, 0.f))); // not recording: dropped quietly
        await(recorder->stop());
        EXPECT_TRUE(f.errLines.empty());
    }
    {
        Fixture f;
        auto recorder = f.recorder(48000);
        await(recorder->start());
        await(recorder->appendSamples(std::vector<float>(480, 0.1f)));
        f.sim.aacFiles->failWrites(SimulatedAacFiles::diskFull());
        await(recorder->appendSamples(std::vector<float>(480, 0.1f)));
        ASSERT_FALSE(f.errLines.empty());
        const auto& report = f.errLines.back();
        EXPECT_EQ(report.rfind("AACRecorder (microphone): Warning - Failed to append sample buffer\n", 0), 0u)
            << report;
        EXPECT_NE(report.find("\n  Total samples written so far: 480\n"), std::string::npos) << report;
        EXPECT_NE(report.find("\n  Error code: -28\n"), std::string::npos) << report;
        EXPECT_NE(report.find("\n    failureReason: No space left on device\n"), std::string::npos) << report;
    }
}

TEST(AACRecorder, RecordingsFolderIsPrivateWhateverTheUmask) {
    // mkdir takes the umask's bits away: under 022 default folders come out 0755, readable by all, and
    // under 0277 a folder asked for as 0700 comes out 0500, which the recorder could not write into.
    struct Case {
        mode_t umask;
        std::optional<fs::perms> existing; // a recordings folder left by an earlier run
    };
    // As an int, so that a failure prints the mode (0755 shows as 493).
    const auto folderMode = [](const fs::path& p) {
        return int(fs::status(p).permissions() & fs::perms::all);
    };
    for (auto c : {Case{022, std::nullopt}, Case{0, std::nullopt}, Case{0277, std::nullopt},
                   Case{022, fs::perms(0755)}, Case{022, fs::perms(0770)}, Case{022, fs::perms(0700)}}) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask << " existing "
                                        << (c.existing ? int(*c.existing) : -1));
        Fixture f;
        fs::create_directories(f.caches);
        const auto folder = f.caches / "vopra" / "audio-recordings";
        if (c.existing) {
            fs::create_directories(folder);
            fs::permissions(f.caches / "vopra", fs::perms(0755), fs::perm_options::replace);
            fs::permissions(folder, *c.existing, fs::perm_options::replace);
        }
        const mode_t before = ::umask(c.umask);
        std::shared_ptr<AACRecorder> recorder;
        EXPECT_NO_THROW(recorder = f.recorder(16000));
        ::umask(before);
        EXPECT_EQ(folderMode(folder), 0700);
        // A parent we made is ours alone too; one that existed is the user's and keeps its mode.
        EXPECT_EQ(folderMode(f.caches / "vopra"), c.existing ? 0755 : 0700);
    }
}

TEST(AACRecorder, AWriteFailureIsToldOnceAndTheSamplesBeforeItStay) {
    struct Case {
        const char* name;
        BackendError error;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"cause given apart", SimulatedAacFiles::diskFull(), "No space left on device"},
        {"description only",
         {BackendError::Kind::failed, "FFmpeg", -5, "Input/output error", {}},
         "Input/output error"},
        {"no error object", {}, "Unknown error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto recorder = f.recorder(48000);
        await(recorder->start());
        for (int i = 0; i < 50; ++i)
            await(recorder->appendSamples(std::vector<float>(960, 0.1f))); // 1.0 s
        EXPECT_EQ(recorder->takeWriteFailure(), std::nullopt);
        f.sim.aacFiles->failWrites(c.error);
        await(recorder->appendSamples(std::vector<float>(960, 0.1f)));
        EXPECT_EQ(recorder->takeWriteFailure(), "Recording of the microphone stopped: " + c.cause + " (" +
                                                    recorder->getOutputURL() + " keeps the first 1.0 s)");
        // Later appends and the stop add nothing: not a second failure, not a growing queue.
        for (int i = 0; i < 20; ++i)
            await(recorder->appendSamples(std::vector<float>(960, 0.1f)));
        EXPECT_EQ(recorder->takeWriteFailure(), std::nullopt);
        await(recorder->stop());
        EXPECT_EQ(recorder->takeWriteFailure(), std::nullopt);
        EXPECT_TRUE(fs::exists(recorder->getOutputURL()));
        const auto report = std::find_if(f.errLines.begin(), f.errLines.end(), [](const std::string& line) {
            return line.rfind("AACRecorder (microphone): Failed to finish writing\n", 0) == 0;
        });
        ASSERT_NE(report, f.errLines.end());
        EXPECT_NE(report->find("\n    Remaining buffer size: 0\n"), std::string::npos) << *report;
        EXPECT_EQ(f.sim.aacFiles->latest()->writes().size(), 50u);

        // A new recording may fail and be told again.
        await(recorder->start());
        EXPECT_EQ(recorder->takeWriteFailure(), std::nullopt);
        await(recorder->appendSamples(std::vector<float>(960, 0.1f)));
        auto again = recorder->takeWriteFailure();
        ASSERT_TRUE(again.has_value());
        EXPECT_NE(again->find("(nothing of it was kept in " + recorder->getOutputURL() + ")"),
                  std::string::npos)
            << *again;
        await(recorder->stop());
    }
}

// A writer that cuts its file back after the failure knows what stays; the text says that, not what was
// handed over.
TEST(AACRecorder, TheKeptLengthIsWhatTheWriterKept) {
    const struct {
        std::optional<int64_t> framesKept;
        std::string kept;
    } cases[] = {
        {std::nullopt, "keeps the first 1.0 s"},
        {24000, "keeps the first 0.5 s"}, // half of what was handed over
        {0, "nothing of it was kept in"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kept);
        Fixture f;
        auto recorder = f.recorder(48000);
        await(recorder->start());
        for (int i = 0; i < 50; ++i)
            await(recorder->appendSamples(std::vector<float>(960, 0.1f))); // 1.0 s
        f.sim.aacFiles->keepAfterFailure(c.framesKept);
        f.sim.aacFiles->failWrites(
            BackendError{BackendError::Kind::failed, "FFmpeg", -28, "Cannot encode or write audio", {}});
        await(recorder->appendSamples(std::vector<float>(960, 0.1f)));
        auto failure = recorder->takeWriteFailure();
        ASSERT_TRUE(failure.has_value());
        EXPECT_NE(failure->find(c.kept), std::string::npos) << *failure;
        await(recorder->stop());
    }
}

TEST(AACRecorder, AFailedFinishIsTold) {
    Fixture f;
    auto recorder =
        AACRecorder::createWithDefaultPath(f.sim.platform(), "s", AudioSourceType::systemAudio, 16000);
    await(recorder->start());
    for (int i = 0; i < 25; ++i)
        await(recorder->appendSamples(std::vector<float>(320, 0.1f))); // 0.5 s
    f.sim.aacFiles->failFinish(BackendError{BackendError::Kind::failed, "FFmpeg", -5,
                                            "Cannot finish the file", "Input/output error"});
    await(recorder->stop());
    EXPECT_EQ(recorder->takeWriteFailure(), "Recording of the system audio stopped: Input/output error (" +
                                                recorder->getOutputURL() + " keeps the first 0.5 s)");
    EXPECT_EQ(recorder->takeWriteFailure(), std::nullopt);
}

namespace {

// Buffers of `chunk` samples whose values never repeat, so that a lost, doubled or reordered buffer shows.
std::vector<float> numbered(size_t index, size_t chunk) {
    std::vector<float> out(chunk);
    for (size_t k = 0; k < chunk; ++k)
        out[k] = float(index * chunk + k) * 1e-6f;
    return out;
}

} // namespace

TEST(AACRecorder, AStalledDiskIsToldOncePerStallAndEverythingQueuedReachesTheFileInTime) {
    // At 48 kHz there is no converter: the writer gets exactly what was queued.
    Fixture f;
    auto recorder = f.recorder(48000);
    await(recorder->start());
    const size_t chunk = 960;
    const size_t fits =
        size_t(48000 * AACRecorder::kQueueSeconds) / chunk; // counting the one stuck in the writer
    const std::string told = "Recording of the microphone is losing audio: writing to " +
                             recorder->getOutputURL() + " fell 10.0 s behind";
    std::vector<float> expected;
    size_t next = 0;
    for (int stall = 0; stall < 2; ++stall) {
        SCOPED_TRACE(stall);
        f.sim.aacFiles->blockWrites(true);
        std::vector<std::string> notices;
        for (size_t i = 0; i < fits + 25; ++i, ++next) {
            auto samples = numbered(next, chunk);
            if (i < fits) expected.insert(expected.end(), samples.begin(), samples.end());
            // Returns at once although the writer does not answer.
            if (auto notice = recorder->enqueueSamples(std::move(samples))) notices.push_back(*notice);
        }
        EXPECT_EQ(notices, std::vector<std::string>{told});
        // The encoder thread took the first buffer and waits inside the writer with it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (f.sim.aacFiles->blockedWrites() != 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_EQ(f.sim.aacFiles->blockedWrites(), 1);
        f.sim.aacFiles->blockWrites(false);
        // Taken in order after everything queued before it, so the queue is empty again afterwards. The
        // buffers that did not fit are silence in the file, which keeps its timing.
        expected.insert(expected.end(), 25 * chunk, 0.0f);
        auto last = numbered(next++, chunk);
        expected.insert(expected.end(), last.begin(), last.end());
        await(recorder->appendSamples(std::move(last)));
        EXPECT_TRUE(f.logged(
            "AACRecorder (microphone): Warning - the disk is not keeping up; audio is dropped until it "
            "catches up"));
        EXPECT_TRUE(f.logged(
            "AACRecorder (microphone): Warning - writing caught up; 0.5 s of audio could not be recorded "
            "(silence keeps the file in time)"));
        f.errLines.clear();
    }
    await(recorder->stop());
    EXPECT_EQ(f.sim.aacFiles->latest()->allSamples(), expected);
}

TEST(AACRecorder, AStopDuringAStallWaitsForTheDiskAndFinishesWithEverythingQueued) {
    Fixture f;
    auto recorder = f.recorder(48000);
    await(recorder->start());
    f.sim.aacFiles->blockWrites(true);
    std::vector<float> expected;
    for (size_t i = 0; i < 30; ++i) {
        auto samples = numbered(i, 480);
        expected.insert(expected.end(), samples.begin(), samples.end());
        EXPECT_EQ(recorder->enqueueSamples(std::move(samples)), std::nullopt);
    }
    auto stopping = std::async(std::launch::async, [&] { await(recorder->stop()); });
    // The writer holds the first buffer, so the stop cannot have finished the file.
    EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(f.sim.aacFiles->latest()->finishCount(), 0);
    f.sim.aacFiles->blockWrites(false);
    stopping.get();
    EXPECT_EQ(f.sim.aacFiles->latest()->allSamples(), expected);
    EXPECT_EQ(f.sim.aacFiles->latest()->finishCount(), 1);
    EXPECT_TRUE(f.logged(
        "AACRecorder (microphone): Successfully finished writing (14400 samples, 14400 sample time)"));
}

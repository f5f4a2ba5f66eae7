/*
 * Records synthetic audio through the asset writer facade over the FFmpeg backend and judges the
 * files by what ffprobe, ffmpeg and a small reader of MP4 boxes find in them. The Recording helper
 * keeps the order of calls that a writer needs: add the input, start writing, start the session,
 * append buffers, mark the input finished, finish. The failure tests make the writer die or run
 * out of room, some of them in a forked child, and check that what is left on disk still plays and
 * that the cause is reported.
 */
#include "Platform/Linux/FfmpegAacWriter.h"

#include "Linux/TestCommands.h"
#include "Output.h"
#include "Platform/Platform.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vopra;
using vopra::linuxtest::risingCrossingsPerSecond;
using vopra::linuxtest::run;
namespace fs = std::filesystem;

namespace {

// The facade's writer over the FFmpeg backend, as the Linux platform makes it.
std::shared_ptr<AVAssetWriter> makeFfmpegAssetWriter(const std::string& url, const std::string& fileType,
                                                     std::string coder = FfmpegAacWriter::defaultCoder) {
    // The backend is wrapped into a factory, which is called at once for this one file.
    return assetWritersOver(ffmpegAacFiles(std::move(coder)))(url, fileType);
}

// Gives one float per frame, mixed to mono. With the rate the file was recorded at nothing is
// resampled, so the number of samples can be compared with the number of frames written. Error
// messages are dropped to keep them out of the samples.
std::vector<float> decode(const fs::path& file, int rate) {
    const std::string raw = run("ffmpeg -v error -i '" + file.string() + "' -f f32le -ac 1 -ar " +
                                std::to_string(rate) + " - 2>/dev/null");
    // The division drops an incomplete sample at the end, and the copy is sized by the vector, so
    // it stays inside both buffers. The bytes are little-endian floats, copied as they are for a
    // host of the same byte order.
    std::vector<float> samples(raw.size() / sizeof(float));
    std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
    return samples;
}

struct Box {
    std::string type;
    uint64_t end; // the offset just past it, as its header says
};

// The top-level boxes of an MP4 file, in order.
std::vector<Box> boxesOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<Box> boxes;
    uint64_t offset = 0;
    const uint64_t size = fs::file_size(file);
    // A box header takes at least 8 bytes, so a shorter rest cannot start another box.
    while (offset + 8 <= size) {
        unsigned char header[16];
        in.seekg(std::streamoff(offset));
        // Sixteen bytes cover the short header and the long length that may follow it. With fewer
        // left the read fails and the stream stays failed, but the box found then leaves less than
        // 8 bytes, so the loop ends before another read.
        in.read(reinterpret_cast<char*>(header), 16);
        // The length is big-endian and counts the header too: the bytes 00 00 00 20 mean 32.
        uint64_t length = (uint64_t(header[0]) << 24) | (uint64_t(header[1]) << 16) |
                          (uint64_t(header[2]) << 8) | header[3];
        // A length of 1 says that the real one follows the type as a 64-bit number, in bytes 8 to
        // 15.
        if (length == 1) {
            length = 0;
            for (int i = 8; i < 16; ++i)
                length = (length << 8) | header[i];
        }
        // The end is taken from the header and may lie past the end of the file when the box was
        // cut off. The box is listed before its length is checked, so a broken last one is still
        // seen.
        boxes.push_back({std::string(reinterpret_cast<char*>(header) + 4, 4), offset + length});
        // A length below 8 cannot even cover the header, and 0 would keep the loop at the same
        // offset for ever.
        if (length < 8) break;
        offset += length;
    }
    return boxes;
}

// For the tests that care about which boxes there are and in what order, not where they end.
std::vector<std::string> topLevelBoxes(const fs::path& file) {
    std::vector<std::string> types;
    for (const auto& box : boxesOf(file))
        types.push_back(box.type);
    return types;
}

// The defaults are settings that the writer accepts, and a test changes one of them to see it
// refused. The 64000 bits per second are what the noise test measures against.
AudioSettings aacSettings(double rate, int64_t channels = 1, int64_t format = kAudioFormatMPEG4AAC) {
    return {{AVFormatIDKey, format},
            {AVSampleRateKey, rate},
            {AVNumberOfChannelsKey, channels},
            {AVEncoderBitRateKey, int64_t(64000)},
            {AVChannelLayoutKey, std::vector<uint8_t>(32, 0)}};
}

// Wraps mono float samples as one packet per frame of 4 bytes. The time is counted in frames,
// since the time scale is the sample rate: 640 at 32000 is 20 ms. The bytes are copied into the
// block, so the vector may go afterwards. The checks are EXPECT because ASSERT cannot be used in a
// function that returns a value.
CMSampleBufferRef sampleBuffer(const std::vector<float>& samples, double rate, int64_t ptsValue) {
    AudioStreamBasicDescription asbd{
        rate, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 4, 1, 4, 1, 32, 0};
    CMAudioFormatDescriptionRef description;
    CMBlockBufferRef block;
    CMSampleBufferRef buffer;
    EXPECT_EQ(CMAudioFormatDescriptionCreate(asbd, description), noErr);
    EXPECT_EQ(CMBlockBufferCreateWithMemoryBlock(samples.size() * 4, block), noErr);
    EXPECT_EQ(CMBlockBufferReplaceDataBytes(samples.data(), *block, 0, samples.size() * 4), noErr);
    EXPECT_EQ(CMAudioSampleBufferCreateReadyWithPacketDescriptions(
                  block, description, int64_t(samples.size()), CMTimeMake(ptsValue, int32_t(rate)), buffer),
              noErr);
    return buffer;
}

// Construction leaves the writer running with its session at time zero, so a test only has to
// append and then finish. The file is opened here, so anything that should affect its creation has
// to be set up before.
struct Recording {
    std::shared_ptr<AVAssetWriter> writer;
    std::unique_ptr<AVAssetWriterInput> input;
    double rate;
    // The timeline position of the next buffer, in frames.
    int64_t position = 0;

    Recording(const fs::path& file, double rate, std::string coder = FfmpegAacWriter::defaultCoder)
        : rate(rate) {
        writer = makeFfmpegAssetWriter(file.string(), AVFileTypeAppleM4A, std::move(coder));
        input = std::make_unique<AVAssetWriterInput>(AVMediaTypeAudio, aacSettings(rate));
        input->expectsMediaDataInRealTime = true;
        // EXPECT rather than ASSERT, which cannot return from a constructor.
        EXPECT_TRUE(writer->canAddInput(*input));
        writer->addInput(*input);
        EXPECT_TRUE(writer->startWriting());
        writer->startSessionAtSourceTime(CMTime::zero());
    }
    // `seconds` of a 440 Hz sine in 20 ms buffers, continuing the phase; `at` moves the timeline.
    void appendSine(double seconds, std::optional<int64_t> at = std::nullopt) {
        // The signal is computed from the absolute frame number, so buffers join without a step in
        // the phase. A peak of 0.5 gives an RMS of about 0.35, which the thresholds of the gap
        // test rest on.
        appendSignal(seconds, at, [this](int64_t n) {
            return float(0.5 * std::sin(2 * std::numbers::pi * 440 * double(n) / rate));
        });
    }
    // Broadband noise: the one signal that needs every bit the rate allows.
    void appendNoise(double seconds) {
        // A fixed seed gives the same noise on every run, and so the same bit rate.
        uint32_t seed = 1;
        appendSignal(seconds, std::nullopt, [&seed](int64_t) {
            seed = seed * 1664525u + 1013904223u;
            // The upper 24 bits divided by 2^24 lie in [0, 1); shifted and scaled they give
            // samples from -0.3 up to just under 0.3.
            return float(double(seed >> 8) / double(1u << 24) - 0.5) * 0.6f;
        });
    }
    // Writes whole chunks, so a length that is not a multiple of 20 ms is rounded up. At 44100 Hz
    // a chunk has 882 frames, and 3 s take exactly 150 of them. A failed ASSERT leaves only this
    // function, not the test that called it.
    template <class Signal> void appendSignal(double seconds, std::optional<int64_t> at, Signal signal) {
        if (at) position = *at;
        const auto chunk = size_t(rate * 0.02);
        for (size_t written = 0; written < size_t(seconds * rate); written += chunk) {
            std::vector<float> samples(chunk);
            for (size_t i = 0; i < chunk; ++i)
                samples[i] = signal(position + int64_t(i));
            ASSERT_TRUE(input->isReadyForMoreMediaData());
            ASSERT_TRUE(input->appendSampleBuffer(sampleBuffer(samples, rate, position)));
            position += int64_t(chunk);
        }
    }
    // The input must be closed before the writer finishes. The counter is read right after the
    // call, so the completion has to run exactly once and before finishWriting returns.
    void finish() {
        input->markAsFinished();
        int completions = 0;
        writer->finishWriting([&] { ++completions; });
        EXPECT_EQ(completions, 1);
        EXPECT_EQ(writer->status(), AVAssetWriterStatus::completed)
            << (writer->error() ? writer->error()->localizedDescription : "");
    }
};

// A writer killed after `seconds` of a sine, before it could finish: what a crash leaves behind.
void writeAndGetKilled(const fs::path& file, double rate, double seconds) {
    // The writer runs in a child so that the signal takes down only that process and the test can
    // look at the file.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Recording recording(file, rate);
        recording.appendSine(seconds);
        // SIGKILL cannot be caught, so no destructor or flush runs and only what the writer had
        // already handed to the system remains. The exit below is not reached unless the signal
        // fails, and the parent would then see a normal exit.
        kill(getpid(), SIGKILL);
        _exit(1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Makes sure that the child died of the signal and not of something earlier, which would leave
    // a different file.
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(WTERMSIG(status), SIGKILL);
}

class AssetWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process number keeps parallel runs apart. Tests within a process run one after
        // another and each removes the folder at its end, so they can reuse the name.
        dir = fs::temp_directory_path() / ("vopra-writer-" + std::to_string(getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

} // namespace

// A finished recording must have its index before the audio and no fragments left, although it is
// written in fragments first. The checks at three rates also catch a rate that is wrongly
// labelled, since the tone would then decode at another pitch.
TEST_F(AssetWriterTest, FinishedFileIsPlainAacMonoWithIndexFirstAndKeepsTheSignal) {
    for (double rate : {32000.0, 44100.0, 48000.0}) {
        SCOPED_TRACE(rate);
        const fs::path file = dir / ("sine-" + std::to_string(int(rate)) + ".m4a");
        Recording recording(file, rate);
        recording.appendSine(3.0);
        recording.finish();

        const auto probe = nlohmann::json::parse(
            run("ffprobe -v error -print_format json -show_streams -show_format '" + file.string() + "'"));
        ASSERT_EQ(probe["streams"].size(), 1u);
        const auto& stream = probe["streams"][0];
        EXPECT_EQ(stream["codec_name"], "aac");
        EXPECT_EQ(stream["profile"], "LC");
        EXPECT_EQ(stream["sample_rate"], std::to_string(int(rate)));
        EXPECT_EQ(stream["channels"], 1);
        // The coder holds a quality rather than the rate: a plain tone takes fewer bits than asked for.
        EXPECT_LT(std::stod(stream["bit_rate"].get<std::string>()), 72000);
        EXPECT_NE(probe["format"]["format_name"].get<std::string>().find("m4a"), std::string::npos);

        const auto boxes = topLevelBoxes(file);
        const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
        const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
        // Both boxes must exist before their places are compared; a missing one would be the end
        // iterator and make the order meaningless.
        ASSERT_NE(moov, boxes.end());
        ASSERT_NE(mdat, boxes.end());
        EXPECT_LT(moov, mdat);
        EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0);
        // The copy with the index in front has taken the place of the recording, so its working
        // name must be gone.
        EXPECT_FALSE(fs::exists(file.string() + ".faststart.m4a"));

        const auto decoded = decode(file, int(rate));
        // An AAC frame of 1024 samples lasts 32 ms at 32 kHz, so at that rate even one extra frame
        // of encoder delay or padding would break the 30 ms limit.
        EXPECT_NEAR(double(decoded.size()) / rate, 3.0, 0.03);
        EXPECT_NEAR(risingCrossingsPerSecond(decoded, rate), 440.0, 2.0);
    }
}

// The counterpart of the tone, which may stay below the rate: noise has to land between 56000 and
// 72000 bits per second, so a setting that never reached the encoder would show.
TEST_F(AssetWriterTest, BroadbandAudioGetsTheBitRateAskedFor) {
    const fs::path file = dir / "noise.m4a";
    Recording recording(file, 32000);
    recording.appendNoise(3.0);
    recording.finish();
    const auto probe = nlohmann::json::parse(
        run("ffprobe -v error -print_format json -show_streams '" + file.string() + "'"));
    EXPECT_NEAR(std::stod(probe["streams"][0]["bit_rate"].get<std::string>()), 64000, 8000);
}

// The second tone is stamped at frame 64000, 2 s in, although only 32000 frames came before it.
// The writer has to fill the missing second with silence; joining the buffers would give a file of
// 2 s.
TEST_F(AssetWriterTest, PresentationTimesPlaceTheAudio) {
    const double rate = 32000;
    const fs::path file = dir / "gap.m4a";
    Recording recording(file, rate);
    recording.appendSine(1.0);
    recording.appendSine(1.0, int64_t(2 * rate)); // one second of nothing in between
    recording.finish();

    const auto decoded = decode(file, int(rate));
    EXPECT_NEAR(double(decoded.size()) / rate, 3.0, 0.03);
    // Takes seconds and covers the frames from the first up to but not including the second. The
    // windows used below keep 0.2 s away from the edges of the tones, where the encoder may smear
    // the sound into the gap.
    auto rmsOf = [&](double from, double to) {
        double sum = 0;
        const auto a = size_t(from * rate), b = size_t(to * rate);
        for (size_t i = a; i < b; ++i)
            sum += double(decoded[i]) * decoded[i];
        return std::sqrt(sum / double(b - a));
    };
    EXPECT_GT(rmsOf(0.2, 0.8), 0.3);
    EXPECT_LT(rmsOf(1.2, 1.8), 0.01);
    EXPECT_GT(rmsOf(2.2, 2.8), 0.3);
}

// Nothing closes this file, so it plays only if index and fragments were written along the way. Up
// to one of the 4 seconds may be lost, for audio that had not yet reached the disk.
TEST_F(AssetWriterTest, KilledWriterLeavesADecodableFile) {
    const double rate = 32000;
    const fs::path file = dir / "killed.m4a";
    writeAndGetKilled(file, rate, 4.0);

    const auto decoded = decode(file, int(rate));
    EXPECT_GE(double(decoded.size()) / rate, 3.0);
    EXPECT_NEAR(risingCrossingsPerSecond(decoded, rate), 440.0, 2.0);
}

TEST_F(AssetWriterTest, RefusesWhatItCannotWrite) {
    auto writer = makeFfmpegAssetWriter((dir / "x.m4a").string(), AVFileTypeAppleM4A);
    struct Case {
        const char* name;
        AudioSettings settings;
    };
    // Each row departs from the accepted settings in one point, so a refusal can only come from
    // that point. Settings are refused by an answer, whereas an unknown file type below throws
    // when the writer is made.
    for (const auto& c :
         {Case{"rate the encoder does not take", aacSettings(12345)}, Case{"stereo", aacSettings(32000, 2)},
          Case{"not AAC", aacSettings(32000, 1, kAudioFormatLinearPCM)}}) {
        SCOPED_TRACE(c.name);
        AVAssetWriterInput input(AVMediaTypeAudio, c.settings);
        EXPECT_FALSE(writer->canAddInput(input));
    }
    EXPECT_THROW(makeFfmpegAssetWriter((dir / "x.wav").string(), "com.microsoft.waveform-audio"),
                 PlatformErrorException);

    // A folder that does not exist: start fails with an error, and nothing is left behind.
    auto lost = makeFfmpegAssetWriter((dir / "missing" / "x.m4a").string(), AVFileTypeAppleM4A);
    // Making the writer and adding the input must still work for a missing folder; the error
    // appears only when writing starts.
    AVAssetWriterInput input(AVMediaTypeAudio, aacSettings(32000));
    lost->addInput(input);
    EXPECT_FALSE(lost->startWriting());
    EXPECT_EQ(lost->status(), AVAssetWriterStatus::failed);
    ASSERT_TRUE(lost->error().has_value());
    EXPECT_FALSE(lost->error()->localizedDescription.empty());
    // A failed writer must stop asking for audio, so that a loop that feeds it on demand comes to
    // rest.
    EXPECT_FALSE(input.isReadyForMoreMediaData());
}

TEST_F(AssetWriterTest, FilesAreTheOwnersAloneUnderAnOpenUmask) {
    // Under this mask a new file would normally be readable by all, so the mode found below has to
    // be the writer's own doing. It stays in force until after finishing, because the final copy
    // is created then.
    const mode_t before = ::umask(022);
    const fs::path file = dir / "private.m4a";
    // Opening an existing file keeps its mode, so an old 0644 file at the same path has to be
    // tightened explicitly.
    std::ofstream(file) << "an old recording, readable by all";
    fs::permissions(file, fs::perms(0644), fs::perm_options::replace);
    Recording recording(file, 32000);
    recording.appendSine(1.0);
    // Compares only the read, write and execute bits.
    const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    EXPECT_EQ(mode(file), fs::perms(0600)); // while it is written
    recording.finish();
    ::umask(before);
    EXPECT_EQ(mode(file), fs::perms(0600)); // the rewritten file that took its place
}

TEST_F(AssetWriterTest, AFileThatCannotBeWrittenFailsTheWriterWithItsCause) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& file)> before; // before the writer opens the file
        std::function<void(const fs::path& file)> during; // after the first half second
        // The system's own text for the error, expected unchanged as the failure reason.
        std::string cause;
    };
    // The two rows fail in different ways. On Linux an open file still takes writes after it has
    // been removed, so with the folder gone the writer cannot learn of it from the write alone,
    // yet it has to report it.
    const std::vector<Case> cases = {
        // /dev/full answers every write with ENOSPC, as a full disk does.
        {"no space", [](const fs::path& file) { fs::create_symlink("/dev/full", file); }, nullptr,
         "No space left on device"},
        {"folder removed", nullptr, [](const fs::path& file) { fs::remove_all(file.parent_path()); },
         "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a folder of its own, since one of them removes it together with the file.
        const fs::path folder = dir / "recordings";
        fs::create_directories(folder);
        const fs::path file = folder / "failing.m4a";
        if (c.before) c.before(file);
        auto writer = makeFfmpegAssetWriter(file.string(), AVFileTypeAppleM4A);
        AVAssetWriterInput input(AVMediaTypeAudio, aacSettings(32000));
        writer->addInput(input);
        // Starting must succeed in both cases; the failure is expected while audio is appended.
        ASSERT_TRUE(writer->startWriting());
        writer->startSessionAtSourceTime(CMTime::zero());
        std::vector<float> silence(640, 0.0f);
        int64_t position = 0;
        bool refused = false;
        // Chunks of 640 frames last 20 ms, so chunk 25 comes after half a second and the limit of
        // 150 is 3 s. The writer need not fail at once, because audio reaches the disk in
        // fragments, but it must refuse a buffer before the loop runs out.
        for (int i = 0; i < 150 && !refused; ++i, position += 640) {
            if (i == 25 && c.during) c.during(file);
            refused = !input.appendSampleBuffer(sampleBuffer(silence, 32000, position));
        }
        ASSERT_TRUE(refused);
        EXPECT_EQ(writer->status(), AVAssetWriterStatus::failed);
        ASSERT_TRUE(writer->error().has_value());
        EXPECT_EQ(writer->error()->domain, "FFmpeg");
        // FFmpeg's error codes are negative, so the code has to be passed on without a change of
        // sign.
        EXPECT_LT(writer->error()->code, 0);
        EXPECT_EQ(writer->error()->userInfo.at(AVErrorFailureReasonKey), c.cause);
        EXPECT_FALSE(input.isReadyForMoreMediaData());
        fs::remove_all(folder);
    }
}

TEST_F(AssetWriterTest, ADiskThatFillsInTheMiddleOfAFragmentLeavesTheWholeFragmentsBeforeIt) {
    const double rate = 32000;
    // Where each fragment's header ends, from a writer killed before finishing (the encoder is
    // deterministic, so the same audio lays out the same way).
    const fs::path probe = dir / "layout.m4a";
    // Killed rather than finished, because finishing would rewrite the file without fragments and
    // their offsets would be lost.
    writeAndGetKilled(probe, rate, 2.5);
    std::vector<uint64_t> headerEnds;
    for (const auto& box : boxesOf(probe)) {
        // A moof box holds the fragment's header and its samples follow in the next box, so its
        // end is the point where the samples begin.
        if (box.type == "moof") headerEnds.push_back(box.end);
    }
    // The third entry is used below as a size limit, so the test stops here if there are fewer.
    ASSERT_GE(headerEnds.size(), 3u);

    // The same audio where the file can grow to just the end of a fragment's header: the write of that
    // fragment puts its header on disk and fails for its samples, as on a disk that fills. The first
    // fragment comes after the index, which alone does not play.
    for (const size_t fragment : {3u, 1u}) {
        SCOPED_TRACE("full inside fragment " + std::to_string(fragment));
        const fs::path file = dir / "full.m4a";
        // Brings the child's frame count back, which would not fit into an exit status.
        int kept[2];
        ASSERT_EQ(pipe(kept), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Going over the file size limit raises this signal, which ends the process by
            // default. With it ignored, the write fails with "File too large" instead and the
            // writer can react.
            signal(SIGXFSZ, SIG_IGN);
            // Set before the writer opens the file, and only in the child, so the parent and the
            // other tests keep their limits.
            const rlimit limit{rlim_t(headerEnds[fragment - 1]), rlim_t(headerEnds[fragment - 1])};
            setrlimit(RLIMIT_FSIZE, &limit);
            Recording recording(file, rate);
            const auto chunk = size_t(rate * 0.02);
            bool refused = false;
            // Feeds the same tone in the same chunks as the probe, so the layout matches. It is
            // done by hand because appendSine treats a refused buffer as a test failure, and here
            // the refusal is what is waited for.
            for (int64_t at = 0; at < int64_t(4 * rate) && !refused; at += int64_t(chunk)) {
                std::vector<float> samples(chunk);
                for (size_t i = 0; i < chunk; ++i)
                    samples[i] =
                        float(0.5 * std::sin(2 * std::numbers::pi * 440 * double(at + int64_t(i)) / rate));
                refused = !recording.input->appendSampleBuffer(sampleBuffer(samples, rate, at));
            }
            const bool told =
                refused && recording.writer->error() &&
                recording.writer->error()->localizedDescription.find("File too large") != std::string::npos;
            // A writer that gives no count is sent as -1, which differs from 0 for nothing kept
            // and from the parent's -2 for nothing received.
            const int64_t frames = recording.writer->framesKeptAfterFailure().value_or(-1);
            recording.writer->finishWriting(nullptr);
            const bool sent = write(kept[1], &frames, sizeof frames) == ssize_t(sizeof frames);
            // Leaves without destructors or the test framework's own ending, which belong to the
            // parent. The status tells whether the expected cause was reported and the count was
            // sent.
            _exit(told && sent ? 0 : 2);
        }
        // Without closing its own copy of the write end, the parent would wait for ever in read if
        // the child died before it sent anything.
        close(kept[1]);
        int64_t framesKept = -2;
        const bool received = read(kept[0], &framesKept, sizeof framesKept) == ssize_t(sizeof framesKept);
        close(kept[0]);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the writer did not fail with the file system's cause";
        ASSERT_TRUE(received);

        if (fragment == 1) {
            // Nothing whole reached the disk: no file that a player would refuse, and nothing said kept.
            EXPECT_FALSE(fs::exists(file));
            EXPECT_EQ(framesKept, 0);
            continue;
        }
        // With the limit inside the third fragment, two must remain, and the last box must be the
        // samples of the second. The third header, already on disk, has to be cut away again.
        const auto boxes = topLevelBoxes(file);
        EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 2);
        EXPECT_EQ(boxes.back(), "mdat");
        const auto decoded = decode(file, int(rate));
        // Two fragments of at least half a second each, cut where whole batches of encoder frames end.
        EXPECT_GT(double(decoded.size()) / rate, 1.0);
        EXPECT_LT(double(decoded.size()) / rate, 2.0);
        EXPECT_NEAR(risingCrossingsPerSecond(decoded, rate), 440.0, 2.0);
        // What the writer says it kept is what plays, not what it was given (up to 4 s).
        EXPECT_EQ(framesKept, int64_t(decoded.size()));
        // The next pass uses the same name and expects to find no file, so this one must not be
        // left over.
        fs::remove(file);
    }
}

TEST_F(AssetWriterTest, WithoutRoomForTheFinalCopyTheFragmentedFileIsKeptAndPlays) {
    const double rate = 32000;
    const fs::path file = dir / "kept.m4a";
    // Nothing can be written where the copy goes, as on a full disk.
    fs::create_directories(file.string() + ".faststart.m4a");
    // Declared before the capture that refers to it and used until the capture is taken off.
    std::vector<std::string> errLines;
    setOutputCaptureForTesting([&](OutputStream stream, std::string_view line) {
        if (stream == OutputStream::err) errLines.emplace_back(line);
    });
    Recording recording(file, rate);
    recording.appendSine(3.0);
    // Still expects the completed status: a copy that cannot be made costs the index in front, not
    // the recording.
    recording.finish();
    // Takes the capture off before the checks, so later output no longer reaches a list that is
    // about to go.
    setOutputCaptureForTesting(nullptr);

    ASSERT_EQ(errLines.size(), 1u);
    // Searching backwards from position 0 tests for a prefix. What follows it is the system's
    // reason, which is left open.
    EXPECT_EQ(errLines[0].rfind("[FfmpegAacWriter] Keeping " + file.string() +
                                    " in its fragmented form, which plays: "
                                    "Cannot open the final file: ",
                                0),
              0u)
        << errLines[0];
    const auto boxes = topLevelBoxes(file);
    // Fragments are still present, which shows that the original file was kept and not half
    // rewritten.
    EXPECT_GT(std::count(boxes.begin(), boxes.end(), "moof"), 0);
    const auto decoded = decode(file, int(rate));
    EXPECT_NEAR(double(decoded.size()) / rate, 3.0, 0.05);
    EXPECT_NEAR(risingCrossingsPerSecond(decoded, rate), 440.0, 2.0);
    EXPECT_TRUE(fs::is_directory(file.string() + ".faststart.m4a")); // nothing of ours was there to remove
}

/*
 * Checks the echo canceller sample by sample against a scripted module, then by energy against the
 * real one. In the first part the tests hand WebRTCAEC a table of fake functions that log their
 * calls and scale capture frames, so delay, framing, call order, log lines and failures can be
 * compared exactly. The fake keeps its state in statics, so a test takes the table from bridge()
 * first, which wipes them, and changes the settings afterwards. The last test builds WebRTCAEC
 * without a table and feeds it speech with a computed echo.
 */
#include "WebRTCAEC.h"

#include "AudioTypes.h"
#include "Output.h"
#include "WebRTCBridgeHandle.h"

#include "Fixtures/voice/Speech.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

using namespace vopra;

namespace {

// A stand-in for the processing module: capture frames come back scaled by `captureGain` (1 = bypass),
// and every call is recorded in order.
struct FakeModule {
    static inline WebRTCAPMHandle handle;
    static inline std::vector<std::string> calls;
    static inline float captureGain = 1.0f;
    static inline bool refuseCreate = false;
    static inline int destroyed = 0;

    static void clear() {
        calls.clear();
        captureGain = 1.0f;
        refuseCreate = false;
        destroyed = 0;
    }
    static WebRTCAPMHandle* create(int rate, int channels) {
        calls.push_back("create " + std::to_string(rate) + " " + std::to_string(channels));
        return refuseCreate ? nullptr : &handle;
    }
    static int render(WebRTCAPMHandle*, float*) {
        calls.push_back("render");
        return 0;
    }
    static int capture(WebRTCAPMHandle*, float* frame) {
        calls.push_back("capture");
        // The length comes from the shared handle, not from the caller, so bridge() must have run
        // with the same rate as the canceller.
        for (int i = 0; i < handle.framesPerBuffer; ++i)
            frame[i] *= captureGain;
        return 0;
    }
    static void delay(WebRTCAPMHandle*, int ms) { calls.push_back("delay " + std::to_string(ms)); }
    static void destroy(WebRTCAPMHandle* h) {
        EXPECT_EQ(h, &handle);
        destroyed += 1;
    }
    static WebRTCAEC::Bridge bridge(int rate) {
        clear();
        // Ten milliseconds of samples: 160 at 16000 Hz, 441 at 44100 Hz, 480 at 48000 Hz.
        handle.framesPerBuffer = rate / 100;
        return {create, render, capture, delay, destroy};
    }
};

class WebRTCAECTest : public ::testing::Test {
protected:
    void SetUp() override {
        setOutputCaptureForTesting([this](OutputStream stream, std::string_view line) {
            if (stream == OutputStream::out) lines.emplace_back(line);
        });
    }
    // The capture function holds a pointer to this fixture, so it is replaced before the fixture
    // is destroyed.
    void TearDown() override { setOutputCaptureForTesting({}); }

    std::vector<std::string> lines;
};

std::vector<float> ramp(size_t count, float start) {
    std::vector<float> samples(count);
    std::iota(samples.begin(), samples.end(), start);
    return samples;
}

TEST_F(WebRTCAECTest, OutputIsTheProcessedStreamOneFrameLate) {
    // The lengths cover an empty buffer, one sample, a frame of 160 with its two neighbours, and
    // buffers spanning several frames. They add up to 2626 samples, which makes 16 whole frames at
    // 16000 Hz and 5 at both other rates.
    const std::vector<size_t> lengths = {317, 341, 1, 0, 159, 160, 161, 480, 1000, 7};
    for (int rate : {16000, 48000, 44100}) {
        SCOPED_TRACE(rate);
        WebRTCAEC aec(rate, FakeModule::bridge(rate));
        FakeModule::captureGain = -1.0f; // so that a sample returned unprocessed would show
        ASSERT_EQ(aec.frameSize, rate / 100);

        std::vector<float> input, output;
        for (size_t length : lengths) {
            // The ramp carries on from buffer to buffer, so input[k] is k + 1 over the whole run.
            // No input sample is zero, which keeps the leading silence distinct, and a lost or
            // repeated sample shifts all that follow.
            auto buffer = ramp(length, float(input.size() + 1));
            input.insert(input.end(), buffer.begin(), buffer.end());
            aec.process(buffer);
            ASSERT_EQ(buffer.size(), length);
            output.insert(output.end(), buffer.begin(), buffer.end());
        }
        const size_t frame = size_t(aec.frameSize);
        for (size_t t = 0; t < output.size(); ++t) {
            // At 16000 Hz output[159] is still 0 and output[160] is -1, the first input sample
            // negated by the gain.
            const float expected = t < frame ? 0.0f : -input[t - frame];
            ASSERT_EQ(output[t], expected) << "sample " << t;
        }
        EXPECT_EQ(aec.captureFrames(), int64_t(input.size() / frame));
    }
}

TEST_F(WebRTCAECTest, ResetStartsTheDelayAfresh) {
    WebRTCAEC aec(16000, FakeModule::bridge(16000));
    // One frame of 160 is processed and 90 samples stay behind; neither may surface in the second
    // buffer after reset().
    std::vector<float> first = ramp(250, 1.0f);
    aec.process(first);
    aec.reset();
    std::vector<float> second = ramp(200, 1000.0f);
    aec.process(second);
    for (size_t t = 0; t < second.size(); ++t)
        ASSERT_EQ(second[t], t < 160 ? 0.0f : 1000.0f + float(t - 160)) << t;
}

TEST_F(WebRTCAECTest, FramesReachTheModuleInDeliveryOrderWithZeroDelay) {
    WebRTCAEC aec(48000, FakeModule::bridge(48000));
    aec.feedReference(std::vector<float>(1000, 0.1f)); // two frames, 40 left over
    // One frame of 480 goes to the module and 20 samples wait, so a single capture is logged, with
    // the delay set just before it.
    std::vector<float> mic(500, 0.1f);
    aec.process(mic);
    aec.feedReference(std::vector<float>(440, 0.1f)); // completes the third
    EXPECT_EQ(FakeModule::calls, (std::vector<std::string>{"create 48000 1", "render", "render", "delay 0",
                                                           "capture", "render"}));
    EXPECT_EQ(aec.renderFrames(), 3);
    EXPECT_EQ(aec.captureFrames(), 1);
}

TEST_F(WebRTCAECTest, DiagnosticsAppearOncePerKind) {
    {
        WebRTCAEC aec(16000, FakeModule::bridge(16000));
        aec.reset(); // nothing processed: silent
        // Three rounds, yet the first-frame lines are expected once. A constant signal has an RMS
        // equal to its value, and the gain of 1 leaves the capture at 0.25.
        for (int i = 0; i < 3; ++i) {
            aec.feedReference(std::vector<float>(160, 0.5f));
            std::vector<float> mic(160, 0.25f);
            aec.process(mic);
        }
        aec.reset();
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[WebRTCAEC] Initialized — rate=16000Hz frameSize=160",
                         "[WebRTCAEC] First render frame — RMS=0.500000",
                         "[WebRTCAEC] First capture frame — postRMS=0.250000 renderFramesSoFar=1",
                         "[WebRTCAEC] Reset — processed 3 capture / 3 render frames",
                     }));
    EXPECT_EQ(FakeModule::destroyed, 1);
}

TEST_F(WebRTCAECTest, CreationFailuresAreProcessingErrors) {
    auto bridge = FakeModule::bridge(16000);
    FakeModule::refuseCreate = true;
    // Besides a plain refusal at 16000, this covers rates whose frame would be empty (99 / 100 is
    // 0), a negative one, and 2^31, one more than the int taken by create can hold.
    for (int64_t rate : {int64_t(16000), int64_t(0), int64_t(99), int64_t(-16000), int64_t(1) << 31}) {
        SCOPED_TRACE(rate);
        try {
            WebRTCAEC aec(rate, bridge);
            ADD_FAILURE() << "created";
        } catch (const AudioError& error) {
            EXPECT_EQ(error, AudioError::processingError("Failed to create WebRTC AudioProcessing"));
        }
    }
    EXPECT_EQ(FakeModule::destroyed, 0);
}

// MARK: - Against the real module

double energy(const std::vector<float>& x, size_t begin, size_t end) {
    double sum = 0;
    for (size_t i = begin; i < end; ++i)
        sum += double(x[i]) * double(x[i]);
    return sum;
}

TEST_F(WebRTCAECTest, RemovesASyntheticEchoAndKeepsNearEndSpeech) {
    for (int rate : {16000, 48000}) {
        SCOPED_TRACE(rate);
        const auto far = testing_voice::loadSpeech(testing_voice::kFarEndSpeech, rate);
        const auto near = testing_voice::loadSpeech(testing_voice::kNearEndSpeech, rate);
        const size_t farEnd = far.size(); // far-end talks alone, then near-end alone
        const size_t total = farEnd + near.size();
        std::vector<float> reference(total, 0.0f);
        std::copy(far.begin(), far.end(), reference.begin());

        // The room: 30 ms of travel, a few reflections, and a weaker, duller copy of what the speakers play.
        const size_t ms = size_t(rate / 1000);
        // Pairs of delay in samples and gain. At 16000 Hz the first two arrive 480 and 481 samples
        // late; adding neighbouring samples is what dulls the copy.
        const std::vector<std::pair<size_t, float>> path = {
            {30 * ms, 0.35f}, {30 * ms + 1, 0.2f}, {34 * ms, -0.12f}, {41 * ms, 0.06f}};
        std::vector<float> mic(total, 0.0f);
        for (size_t t = 0; t < total; ++t) {
            for (auto [delay, gain] : path) {
                if (t >= delay) mic[t] += gain * reference[t - delay];
            }
        }
        for (size_t i = 0; i < near.size(); ++i)
            mic[farEnd + i] += near[i];

        WebRTCAEC aec(rate);
        std::vector<float> output;
        output.reserve(total);
        for (size_t at = 0, step = 0; at < total; ++step) {
            const size_t length = std::min(total - at, step % 2 ? size_t(341) : size_t(317));
            aec.feedReference(std::span<const float>(reference).subspan(at, length));
            // process() overwrites its buffer, so it gets a copy and mic stays whole for the
            // energy comparison.
            std::vector<float> buffer(mic.begin() + std::ptrdiff_t(at),
                                      mic.begin() + std::ptrdiff_t(at + length));
            aec.process(buffer);
            output.insert(output.end(), buffer.begin(), buffer.end());
            at += length;
        }
        // Undo the one-frame delay so that output[t] lines up with mic[t].
        output.erase(output.begin(), output.begin() + aec.frameSize);

        // Leaves out the first two seconds, while the canceller is still adapting. Up to farEnd
        // the microphone holds echo alone, so the ratio measures what was removed.
        const size_t converged = size_t(2 * rate);
        const double echoReductionDb =
            10.0 * std::log10(energy(mic, converged, farEnd) / energy(output, converged, farEnd));
        // Dropping the first frame made the output one frame shorter than mic, so both sums stop
        // at its size rather than at total.
        const size_t nearBegin = farEnd, nearEnd = output.size();
        const double nearChangeDb =
            10.0 * std::log10(energy(output, nearBegin, nearEnd) / energy(mic, nearBegin, nearEnd));
        std::printf("rate %d: echo reduced by %.1f dB, near-end level changed by %+.2f dB\n", rate,
                    echoReductionDb, nearChangeDb);
        // 30 dB leaves at most a thousandth of the echo energy; 3 dB lets the near-end energy
        // change by about a factor of two either way.
        EXPECT_GE(echoReductionDb, 30.0);
        EXPECT_LE(std::abs(nearChangeDb), 3.0);
    }
}

} // namespace

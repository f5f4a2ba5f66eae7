#include "WebRTCBridge.h"

#include "WebRTCBridgeHandle.h"

#include "Fixtures/voice/Speech.h"

#include <api/audio/echo_canceller3_config.h>
#include <gtest/gtest.h>
#include <system_wrappers/include/cpu_features_wrapper.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Call = int (*)(WebRTCAPMHandle*, float*);

// Pointers to members let one loop body read the right counters of whichever handle a test
// created, as in handle->*d.calls.
struct Direction {
    const char* name;
    Call call;
    const char* message; // what the module's failing function is called in the log
    int64_t WebRTCAPMHandle::*errors;
    int64_t WebRTCAPMHandle::*calls;
};

const Direction directions[] = {
    {"render", webrtc_apm_process_render, "ProcessReverseStream", &WebRTCAPMHandle::renderErrors,
     &WebRTCAPMHandle::renderCalls},
    {"capture", webrtc_apm_process_capture, "ProcessStream", &WebRTCAPMHandle::captureErrors,
     &WebRTCAPMHandle::captureCalls},
};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

TEST(WebRTCBridgeTest, CreatesAnInstanceForEachRate) {
    for (int rate : {8000, 16000, 44100, 48000}) {
        SCOPED_TRACE(rate);
        WebRTCAPMHandle* handle = webrtc_apm_create(rate, 1);
        ASSERT_NE(handle, nullptr);
        // 10 ms per call: 80 samples at 8000 Hz, 441 at 44100 Hz.
        EXPECT_EQ(handle->framesPerBuffer, rate / 100);
        std::vector<float> frame(size_t(rate / 100), 0.01f);
        for (const auto& d : directions) {
            SCOPED_TRACE(d.name);
            EXPECT_EQ(d.call(handle, frame.data()), 0);
            // Still 1 for capture although render ran first on the same handle: each direction has
            // its own count.
            EXPECT_EQ(handle->*d.calls, 1);
            EXPECT_EQ(handle->*d.errors, 0);
        }
        webrtc_apm_destroy(handle);
    }
}

TEST(WebRTCBridgeTest, ReadsMultiChannelFramesAsConsecutivePlanes) {
    // One pointer per channel into the caller's frame; with a single pointer the module read past it.
    for (int channels : {2, 3}) {
        SCOPED_TRACE(channels);
        WebRTCAPMHandle* handle = webrtc_apm_create(16000, channels);
        ASSERT_NE(handle, nullptr);
        std::vector<float> frame(size_t(160 * channels), 0.01f);
        for (const auto& d : directions)
            EXPECT_EQ(d.call(handle, frame.data()), 0) << d.name;
        webrtc_apm_destroy(handle);
    }
}

TEST(WebRTCBridgeTest, RefusesFormatsTheModuleCannotRun) {
    // The module aborts the process below 8 kHz; a negative channel count has no meaning.
    for (auto [rate, channels] : {std::pair{0, 1}, {4000, 1}, {-16000, 1}, {16000, -1}, {16000, 9}}) {
        // std::pair has no printer that names its parts, so the trace spells out the format that
        // failed.
        SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(channels) + " channels");
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(webrtc_apm_create(rate, channels), nullptr);
        // Exactly one line for each refusal, so a caller that gets null also finds a reason in the
        // log.
        EXPECT_EQ(linesOf(::testing::internal::GetCapturedStderr()).size(), 1u);
    }
}

TEST(WebRTCBridgeTest, NullArgumentsReturnMinusOneAndDoNothing) {
    WebRTCAPMHandle* handle = webrtc_apm_create(16000, 1);
    ASSERT_NE(handle, nullptr);
    std::vector<float> frame(160, 0.0f);
    // Lives on the stack, so it must not be passed to webrtc_apm_destroy.
    WebRTCAPMHandle empty; // a handle without an instance
    for (const auto& d : directions) {
        SCOPED_TRACE(d.name);
        EXPECT_EQ(d.call(nullptr, frame.data()), -1);
        EXPECT_EQ(d.call(handle, nullptr), -1);
        EXPECT_EQ(d.call(&empty, frame.data()), -1);
        // Refused calls are not counted, so the counters tell only of calls that reached the
        // module.
        EXPECT_EQ(handle->*d.calls, 0);
    }
    // These return nothing to compare; the test passes if they come back at all. The same goes for
    // destroying null.
    webrtc_apm_set_stream_delay(nullptr, 10);
    webrtc_apm_set_stream_delay(&empty, 10);
    webrtc_apm_destroy(nullptr);
    webrtc_apm_destroy(handle);
}

TEST(WebRTCBridgeTest, LogsOnlyTheFirstFiveErrorsOfEachDirection) {
    for (const auto& d : directions) {
        SCOPED_TRACE(d.name);
        // With no channels every call fails inside the module.
        WebRTCAPMHandle* handle = webrtc_apm_create(16000, 0);
        ASSERT_NE(handle, nullptr);
        std::vector<float> frame(160, 0.0f);
        ::testing::internal::CaptureStderr();
        int result = 0;
        for (int i = 0; i < 7; ++i)
            result = d.call(handle, frame.data());
        const auto lines = linesOf(::testing::internal::GetCapturedStderr());

        EXPECT_NE(result, 0);
        EXPECT_EQ(handle->*d.errors, 7);
        EXPECT_EQ(handle->*d.calls, 7);
        ASSERT_EQ(lines.size(), 5u);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(lines[size_t(i)], "[WebRTCBridge] " + std::string(d.message) +
                                            " error: " + std::to_string(result) + " (call #" +
                                            std::to_string(i + 1) + ")");
        }
        webrtc_apm_destroy(handle);
    }
}

// The library's own check never reports AVX2; the bridge's answers for it. Were the library's check linked
// instead, an AVX2 machine would run the module's narrower kernels again.
TEST(WebRTCBridgeTest, TheModuleRunsTheWidestKernelsTheProcessorHas) {
    // Both features are required, so a processor with AVX2 but no FMA counts as not having the
    // wide kernels.
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    EXPECT_EQ(webrtc::GetCPUInfo(webrtc::kAVX2) != 0, avx2);
    EXPECT_EQ(webrtc::GetCPUInfo(webrtc::kSSE2) != 0, bool(__builtin_cpu_supports("sse2")));
    // Comes after the checks, so a processor without AVX2 still has to get matching answers before
    // the test is marked as skipped.
    if (!avx2) GTEST_SKIP() << "this processor has no AVX2: only the narrower kernels can run";
}

// MARK: - The echo canceller's settings

TEST(WebRTCBridgeTest, TheEchoSettingsNeedNoCorrection) {
    // Validate reports whether it had to pull a value back into range.
    auto config = webrtcBridgeEchoConfig();
    EXPECT_TRUE(webrtc::EchoCanceller3Config::Validate(&config));
}

// The far end talks alone for 4 s, then the near end talks over it for 4 s; the echo comes back 30 ms late
// through a few reflections, 6 dB weaker than the near end's speech.
struct DoubleTalk {
    std::vector<float> reference, microphone, near;
    size_t talkBegin;
};

DoubleTalk doubleTalk(int rate) {
    const auto far = vopra::testing_voice::loadSpeech(vopra::testing_voice::kFarEndSpeech, rate);
    const auto talker = vopra::testing_voice::loadSpeech(vopra::testing_voice::kNearEndSpeech, rate);
    const size_t total = far.size(), talkBegin = total - talker.size();
    DoubleTalk scene{far, std::vector<float>(total, 0.0f), std::vector<float>(total, 0.0f), talkBegin};
    const size_t ms = size_t(rate / 1000);
    const std::pair<size_t, float> path[] = {
        {30 * ms, 0.5f}, {31 * ms, 0.25f}, {36 * ms, -0.15f}, {45 * ms, 0.08f}};
    for (size_t t = 0; t < total; ++t) {
        for (auto [delay, gain] : path) {
            if (t >= delay) scene.microphone[t] += gain * far[t - delay];
        }
        if (t >= talkBegin) scene.near[t] = 0.8f * talker[t - talkBegin];
        scene.microphone[t] += scene.near[t];
    }
    return scene;
}

std::vector<float> processed(WebRTCAPMHandle* handle, const DoubleTalk& scene) {
    const size_t frame = size_t(handle->framesPerBuffer);
    std::vector<float> output = scene.microphone, reference = scene.reference;
    for (size_t at = 0; at + frame <= output.size(); at += frame) {
        webrtc_apm_process_render(handle, reference.data() + at);
        webrtc_apm_set_stream_delay(handle, 0);
        webrtc_apm_process_capture(handle, output.data() + at);
    }
    webrtc_apm_destroy(handle);
    return output;
}

// Over [begin, end): the near end's part of `output` (the near end scaled by least squares, at the lag up to
// 40 ms where it fits best: the module holds its output back a little) against the rest, in dB.
double nearToResidualDb(const std::vector<float>& output, const std::vector<float>& near, size_t begin,
                        size_t end, int rate) {
    double best = -INFINITY;
    for (size_t lag = 0; lag <= size_t(rate / 25); ++lag) {
        double cross = 0, nearEnergy = 0, outputEnergy = 0;
        for (size_t t = begin; t < end; ++t) {
            cross += double(output[t + lag]) * near[t];
            nearEnergy += double(near[t]) * near[t];
            outputEnergy += double(output[t + lag]) * output[t + lag];
        }
        // With gain g = cross / nearEnergy: part = g² nearEnergy, rest = outputEnergy - part.
        const double part = cross * cross / nearEnergy;
        best = std::max(best, 10.0 * std::log10(part / std::max(outputEnergy - part, 1e-12)));
    }
    return best;
}

TEST(WebRTCBridgeTest, KeepsMoreOfTheNearEndInDoubleTalkThanTheModuleDefaults) {
    // Were the module's own echo canceller built instead of ours, the two would be the same.
    for (int rate : {16000, 48000}) {
        SCOPED_TRACE(rate);
        const auto scene = doubleTalk(rate);
        // Half a second for the near end's onset, and the lag's room at the end.
        const size_t begin = scene.talkBegin + size_t(rate / 2),
                     end = scene.microphone.size() - size_t(rate / 20);
        const double ours =
            nearToResidualDb(processed(webrtc_apm_create(rate, 1), scene), scene.near, begin, end, rate);
        const double defaults = nearToResidualDb(processed(webrtcBridgeCreate(rate, 1, nullptr), scene),
                                                 scene.near, begin, end, rate);
        std::printf(
            "rate %d: near end / residual in double talk %.1f dB, with the module's defaults %.1f dB\n", rate,
            ours, defaults);
        // Measured here (build/Tests/WebRTCBridgeTests, run from its folder): ours 6.4 / 7.8 dB against the
        // defaults' 4.8 / 6.1 at 16 / 48 kHz, so 1.6 / 1.7 dB more of the near end.
        EXPECT_GE(ours - defaults, 1.0);
    }
}

} // namespace

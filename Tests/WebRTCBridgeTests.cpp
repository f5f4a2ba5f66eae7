/*
 * Tests the C bridge on real module instances: which formats it accepts, how it reads frames, what
 * it does with null arguments, and how it counts and logs errors. Render and capture follow the
 * same rules, so most tests loop over a table that pairs each function with its own counters in
 * the handle. The last test checks which processor features the linked module sees.
 */
#include "WebRTCBridge.h"

#include "WebRTCBridgeHandle.h"

#include <gtest/gtest.h>
#include <system_wrappers/include/cpu_features_wrapper.h>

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
    {"render", webrtc_apm_process_render, "ProcessReverseStream", &WebRTCAPMHandle::renderErrors, &WebRTCAPMHandle::renderCalls},
    {"capture", webrtc_apm_process_capture, "ProcessStream", &WebRTCAPMHandle::captureErrors, &WebRTCAPMHandle::captureCalls},
};

// Empty text gives no lines, and a last line without a newline still counts, so the size is the
// number of messages logged.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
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
        // 160 samples per channel, one channel after the other: with three channels the third
        // starts at index 320 and the frame ends at 480.
        std::vector<float> frame(size_t(160 * channels), 0.01f);
        for (const auto& d : directions) EXPECT_EQ(d.call(handle, frame.data()), 0) << d.name;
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
        // Zero channels are accepted at creation, unlike -1 or 9, which is what makes a handle
        // with failing calls possible.
        ASSERT_NE(handle, nullptr);
        std::vector<float> frame(160, 0.0f);
        ::testing::internal::CaptureStderr();
        int result = 0;
        // Keeps the last code; the comparison below thus also requires the five logged calls to
        // have failed with that same code.
        for (int i = 0; i < 7; ++i) result = d.call(handle, frame.data());
        const auto lines = linesOf(::testing::internal::GetCapturedStderr());

        EXPECT_NE(result, 0);
        // Counting goes on after logging stops: seven errors, five lines.
        EXPECT_EQ(handle->*d.errors, 7);
        EXPECT_EQ(handle->*d.calls, 7);
        ASSERT_EQ(lines.size(), 5u);
        for (int i = 0; i < 5; ++i) {
            // Call numbers start at 1 and start again for each direction, since each gets a new
            // handle.
            EXPECT_EQ(lines[size_t(i)], "[WebRTCBridge] " + std::string(d.message) + " error: " + std::to_string(result) +
                                            " (call #" + std::to_string(i + 1) + ")");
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

} // namespace

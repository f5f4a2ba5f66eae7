#pragma once
// Echo cancellation of the microphone against the system's audio output, over the C bridge.
//
// Buffers of any length go in; the bridge sees 10 ms frames. The microphone output is the processed stream
// delayed by exactly one frame: every call returns as many samples as it was given, continuous across
// calls, with silence only for the first 10 ms. Reference frames and capture frames reach the module in the
// order the caller delivers them, with a stream delay of 0 ms.
//
// Not an actor and not safe for concurrent use: its owner calls it from one executor.

#include "WebRTCBridge.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vopra {

class WebRTCAEC {
public:
    // The bridge functions, injectable so a test can stand in for the processing module.
    struct Bridge {
        WebRTCAPMHandle* (*create)(int sampleRate, int channels);
        int (*processRender)(WebRTCAPMHandle* handle, float* frame);
        int (*processCapture)(WebRTCAPMHandle* handle, float* frame);
        void (*setStreamDelay)(WebRTCAPMHandle* handle, int delayMs);
        void (*destroy)(WebRTCAPMHandle* handle);

        static Bridge webrtc();
        // What a canceller made without a bridge uses: the library's, unless a test put its own in.
        static Bridge current();
        static void setForTesting(std::optional<Bridge> bridge);
    };

    // Throws AudioError::processingError("Failed to create WebRTC AudioProcessing") when the module
    // cannot be set up at this rate (including rates that give no whole 10 ms frame or exceed 32 bits).
    explicit WebRTCAEC(int64_t sampleRate, Bridge bridge = Bridge::current());
    ~WebRTCAEC();
    WebRTCAEC(const WebRTCAEC&) = delete;
    WebRTCAEC& operator=(const WebRTCAEC&) = delete;

    // Queues far-end audio and renders every complete frame; `samples` is not changed.
    void feedReference(std::span<const float> samples);
    // Replaces `samples` with the processed microphone stream, one frame late; the length stays.
    void process(std::vector<float>& samples);
    // Drops queued audio and the counters; the module keeps what it has learnt.
    void reset();

    int64_t renderFrames() const { return renderFrameCount; }
    int64_t captureFrames() const { return captureFrameCount; }

    const int sampleRate; // Hz
    const int frameSize;  // samples in 10 ms

private:
    void primeOutput();

    Bridge bridge;
    WebRTCAPMHandle* handle = nullptr;
    std::vector<float> micBuffer;
    std::vector<float> refBuffer;
    // Processed samples not yet returned; starts with one frame of silence, which is the delay.
    std::vector<float> outputQueue;
    int64_t renderFrameCount = 0;
    int64_t captureFrameCount = 0;
};

} // namespace vopra

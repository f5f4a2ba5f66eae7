#pragma once
// The record behind a bridge handle, and the echo canceller's settings. Only the bridge, its tests and the
// benchmarks look inside.

#include "WebRTCBridge.h"

#include <cstdint>

namespace webrtc {
class AudioProcessing;
struct EchoCanceller3Config;
} // namespace webrtc

struct WebRTCAPMHandle {
    webrtc::AudioProcessing* instance = nullptr; // one reference held while the handle lives
    int32_t sampleRate = 0;
    int32_t channels = 0;
    int32_t framesPerBuffer = 0;
    int32_t lastRenderResult = 0;
    int32_t lastCaptureResult = 0;
    int64_t renderCalls = 0;
    int64_t captureCalls = 0;
    int64_t renderErrors = 0;
    int64_t captureErrors = 0;
};

// The echo canceller's settings every instance of webrtc_apm_create runs with: tuned for recordings.
webrtc::EchoCanceller3Config webrtcBridgeEchoConfig();

// An instance set up as webrtc_apm_create sets one up, but whose echo canceller runs with `echo`, or with
// the module's own defaults when it is null (what the tuning is measured against).
WebRTCAPMHandle* webrtcBridgeCreate(int sampleRate, int channels, const webrtc::EchoCanceller3Config* echo);

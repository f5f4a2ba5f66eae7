#pragma once
// The record behind a bridge handle. Only the bridge and its tests look inside.

#include <cstdint>

namespace webrtc {
class AudioProcessing;
}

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

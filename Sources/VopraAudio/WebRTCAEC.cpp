#include "WebRTCAEC.h"

#include "AudioProcessor.h"
#include "AudioTypes.h"
#include "Output.h"

#include <cassert>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>

namespace vopra {

namespace {

int checkedRate(int64_t sampleRate) {
    // Below 100 Hz there is no whole 10 ms frame, and framing would never advance.
    if (sampleRate < 100 || sampleRate > std::numeric_limits<int32_t>::max()) {
        throw AudioError::processingError("Failed to create WebRTC AudioProcessing");
    }
    return int(sampleRate);
}

// Copies the frame to build the vector it measures, so the callers use it for the first frame in
// each direction and not for every one.
std::string formatRMS(std::span<const float> frame) {
    const float rms = AudioProcessor::calculateRMS(std::vector<float>(frame.begin(), frame.end()));
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", double(rms));
    return text;
}

// Guards testBridge, which current() reads and setForTesting() replaces.
std::mutex testBridgeLock;
std::optional<WebRTCAEC::Bridge> testBridge;

} // namespace

WebRTCAEC::Bridge WebRTCAEC::Bridge::webrtc() {
    return Bridge{webrtc_apm_create, webrtc_apm_process_render, webrtc_apm_process_capture,
                  webrtc_apm_set_stream_delay, webrtc_apm_destroy};
}

WebRTCAEC::Bridge WebRTCAEC::Bridge::current() {
    std::lock_guard guard(testBridgeLock);
    return testBridge.value_or(webrtc());
}

void WebRTCAEC::Bridge::setForTesting(std::optional<Bridge> bridge) {
    std::lock_guard guard(testBridgeLock);
    testBridge = bridge;
}

WebRTCAEC::WebRTCAEC(int64_t sampleRate, Bridge bridge)
    : sampleRate(checkedRate(sampleRate)), frameSize(this->sampleRate / 100), bridge(bridge) {
    handle = bridge.create(this->sampleRate, 1);
    // Throwing here leaves the object unconstructed, so the destructor does not run and destroy()
    // never sees the null handle.
    if (!handle) throw AudioError::processingError("Failed to create WebRTC AudioProcessing");
    primeOutput();
    printOut("[WebRTCAEC] Initialized — rate=" + std::to_string(this->sampleRate) +
             "Hz frameSize=" + std::to_string(frameSize));
}

WebRTCAEC::~WebRTCAEC() {
    bridge.destroy(handle);
}

void WebRTCAEC::primeOutput() {
    outputQueue.assign(size_t(frameSize), 0.0f);
}

void WebRTCAEC::feedReference(std::span<const float> samples) {
    refBuffer.insert(refBuffer.end(), samples.begin(), samples.end());
    const size_t size = size_t(frameSize);
    size_t start = 0;
    for (; refBuffer.size() - start >= size; start += size) {
        float* frame = refBuffer.data() + start;
        bridge.processRender(handle, frame);
        if (renderFrameCount++ == 0) {
            printOut("[WebRTCAEC] First render frame — RMS=" +
                     formatRMS(std::span<const float>(frame, size)));
        }
    }
    refBuffer.erase(refBuffer.begin(), refBuffer.begin() + std::ptrdiff_t(start));
}

void WebRTCAEC::process(std::vector<float>& samples) {
    const size_t n = samples.size();
    if (n == 0) return;
    micBuffer.insert(micBuffer.end(), samples.begin(), samples.end());
    const size_t size = size_t(frameSize);
    size_t start = 0;
    for (; micBuffer.size() - start >= size; start += size) {
        // Each frame is processed where it will be returned from.
        const size_t at = outputQueue.size();
        outputQueue.insert(outputQueue.end(), micBuffer.begin() + std::ptrdiff_t(start),
                           micBuffer.begin() + std::ptrdiff_t(start + size));
        float* frame = outputQueue.data() + at;
        bridge.setStreamDelay(handle, 0);
        bridge.processCapture(handle, frame);
        if (captureFrameCount++ == 0) {
            printOut("[WebRTCAEC] First capture frame — postRMS=" +
                     formatRMS(std::span<const float>(frame, size)) +
                     " renderFramesSoFar=" + std::to_string(renderFrameCount));
        }
    }
    micBuffer.erase(micBuffer.begin(), micBuffer.begin() + std::ptrdiff_t(start));

    // The queue began one frame ahead and every call adds what it takes, less what still waits to be
    // framed (under one frame), so it always holds at least n samples.
    assert(outputQueue.size() >= n);
    std::copy_n(outputQueue.begin(), n, samples.begin());
    outputQueue.erase(outputQueue.begin(), outputQueue.begin() + std::ptrdiff_t(n));
}

void WebRTCAEC::reset() {
    if (captureFrameCount > 0 || renderFrameCount > 0) {
        printOut("[WebRTCAEC] Reset — processed " + std::to_string(captureFrameCount) + " capture / " +
                 std::to_string(renderFrameCount) + " render frames");
    }
    micBuffer.clear();
    refBuffer.clear();
    // Clearing micBuffer alone would break the balance process() relies on, so the queue goes back
    // to exactly one silent frame, dropping processed samples not yet returned.
    primeOutput();
    renderFrameCount = 0;
    captureFrameCount = 0;
}

} // namespace vopra

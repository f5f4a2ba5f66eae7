// The session's echo canceller run offline on a far-end (reference) and a microphone signal that are
// perfectly aligned: the same WebRTCAEC and bridge settings as a session, 10 ms frames, each reference frame
// rendered before the microphone frame of the same moment, and the true echo delay told to the module
// (a session tells it 0 ms and lines the two sources up by when their buffers reach it). The figures are
// computed by aec_benchmark.py, which makes the signals and compares this output with a session's.
//
// Usage: AecOfflineBenchmark <reference.f32> <microphone.f32> <output.f32> <delay ms> [rate Hz, 16000]
// Signals are raw 32-bit float mono at the given rate; the output has the microphone's length and timing
// (the canceller's one frame of delay is taken out).

#include "Output.h"
#include "WebRTCAEC.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using namespace vopra;

namespace {

int trueDelayMs = 0;

std::vector<float> readSamples(const char* path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::exit(1);
    }
    const auto bytes = size_t(file.tellg());
    std::vector<float> samples(bytes / sizeof(float));
    file.seekg(0);
    file.read(reinterpret_cast<char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
    return samples;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <reference.f32> <microphone.f32> <output.f32> <delay ms> [rate Hz]\n",
                     argv[0]);
        return 2;
    }
    trueDelayMs = std::atoi(argv[4]);
    const int rate = argc > 5 ? std::atoi(argv[5]) : 16000;
    // The component's own diagnostics would mix with this program's line.
    setOutputCaptureForTesting([](OutputStream, std::string_view) {});

    const auto reference = readSamples(argv[1]);
    const auto microphone = readSamples(argv[2]);

    // The session's canceller, with the one difference that the module is told the true delay.
    auto bridge = WebRTCAEC::Bridge::webrtc();
    bridge.setStreamDelay = [](WebRTCAPMHandle* handle, int) { webrtc_apm_set_stream_delay(handle, trueDelayMs); };
    WebRTCAEC aec(rate, bridge);

    const size_t frame = size_t(aec.frameSize);
    // One frame more than the microphone holds, to get its last frame out past the canceller's delay.
    const size_t frames = (microphone.size() + frame - 1) / frame + 1;
    std::vector<float> output;
    output.reserve(frames * frame);
    std::vector<float> piece(frame);
    for (size_t index = 0; index < frames; ++index) {
        const size_t at = index * frame;
        std::fill(piece.begin(), piece.end(), 0.0f);
        if (at < reference.size()) {
            std::copy_n(reference.begin() + std::ptrdiff_t(at), std::min(frame, reference.size() - at), piece.begin());
        }
        aec.feedReference(piece);
        std::fill(piece.begin(), piece.end(), 0.0f);
        if (at < microphone.size()) {
            std::copy_n(microphone.begin() + std::ptrdiff_t(at), std::min(frame, microphone.size() - at),
                        piece.begin());
        }
        aec.process(piece);
        output.insert(output.end(), piece.begin(), piece.end());
    }
    // Drop the canceller's first frame of silence so that output sample t belongs to microphone sample t.
    output.erase(output.begin(), output.begin() + std::ptrdiff_t(frame));
    output.resize(microphone.size());
    setOutputCaptureForTesting({});

    std::ofstream file(argv[3], std::ios::binary);
    file.write(reinterpret_cast<const char*>(output.data()), std::streamsize(output.size() * sizeof(float)));
    if (!file) {
        std::fprintf(stderr, "cannot write %s\n", argv[3]);
        return 1;
    }
    std::printf("aec offline: %zu frames of %zu samples at %d Hz, stream delay %d ms, %lld render / %lld capture "
                "frames\n",
                frames, frame, rate, trueDelayMs, static_cast<long long>(aec.renderFrames()),
                static_cast<long long>(aec.captureFrames()));
    return 0;
}

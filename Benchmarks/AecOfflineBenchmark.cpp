// The session's echo canceller run offline on a far-end (reference) and a microphone signal that are
// perfectly aligned: the same WebRTCAEC and bridge settings as a session, 10 ms frames, each reference frame
// rendered before the microphone frame of the same moment, and the true echo delay told to the module
// (a session tells it 0 ms and lines the two sources up by when their buffers reach it). The figures are
// computed by aec_benchmark.py, which makes the signals and compares this output with a session's.
//
// Usage: AecOfflineBenchmark [--module-defaults] [--rounds N] <reference.f32> <microphone.f32> <output.f32>
//                            <delay ms> [rate Hz, 16000]
// Signals are raw 32-bit float mono at the given rate; the output has the microphone's length and timing
// (the canceller's one frame of delay is taken out). --module-defaults runs the echo canceller with the
// module's own settings in place of ours; --rounds runs the whole signal N times through fresh cancellers
// and prints the least CPU time of one run.

#include "BenchmarkParts.h"
#include "Output.h"
#include "WebRTCAEC.h"
#include "WebRTCBridgeHandle.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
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

// The canceller's output for `microphone`, frame by frame beside `reference`, on the microphone's timeline.
std::vector<float> cancel(const std::vector<float>& reference, const std::vector<float>& microphone, int rate,
                          bool moduleDefaults, WebRTCAEC::Bridge bridge) {
    if (moduleDefaults) {
        bridge.create = [](int sampleRate, int channels) { return webrtcBridgeCreate(sampleRate, channels, nullptr); };
    }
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
    return output;
}

} // namespace

int main(int argc, char** argv) {
    bool moduleDefaults = false;
    int rounds = 1;
    int first = 1;
    for (; first < argc && std::strncmp(argv[first], "--", 2) == 0; ++first) {
        if (std::strcmp(argv[first], "--module-defaults") == 0) {
            moduleDefaults = true;
        } else if (std::strcmp(argv[first], "--rounds") == 0 && first + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++first]));
        } else {
            break;
        }
    }
    if (argc - first < 4) {
        std::fprintf(stderr,
                     "usage: %s [--module-defaults] [--rounds N] <reference.f32> <microphone.f32> <output.f32> "
                     "<delay ms> [rate Hz]\n",
                     argv[0]);
        return 2;
    }
    char** args = argv + first;
    trueDelayMs = std::atoi(args[3]);
    const int rate = argc - first > 4 ? std::atoi(args[4]) : 16000;
    // The component's own diagnostics would mix with this program's line.
    setOutputCaptureForTesting([](OutputStream, std::string_view) {});

    const auto reference = readSamples(args[0]);
    const auto microphone = readSamples(args[1]);

    // The session's canceller, with the one difference that the module is told the true delay.
    auto bridge = WebRTCAEC::Bridge::webrtc();
    bridge.setStreamDelay = [](WebRTCAPMHandle* handle, int) { webrtc_apm_set_stream_delay(handle, trueDelayMs); };
    std::vector<float> output;
    double cpu = std::numeric_limits<double>::infinity();
    for (int round = 0; round < rounds; ++round) {
        const double start = bench::cpuSeconds();
        output = cancel(reference, microphone, rate, moduleDefaults, bridge);
        cpu = std::min(cpu, bench::cpuSeconds() - start);
    }
    setOutputCaptureForTesting({});

    std::ofstream file(args[2], std::ios::binary);
    file.write(reinterpret_cast<const char*>(output.data()), std::streamsize(output.size() * sizeof(float)));
    if (!file) {
        std::fprintf(stderr, "cannot write %s\n", args[2]);
        return 1;
    }
    std::printf("aec offline (%s): %zu samples at %d Hz, stream delay %d ms; CPU %.4f s for %.1f s of audio "
                "(best of %d)\n",
                moduleDefaults ? "module defaults" : "ours", microphone.size(), rate, trueDelayMs, cpu,
                double(microphone.size()) / rate, rounds);
    return 0;
}

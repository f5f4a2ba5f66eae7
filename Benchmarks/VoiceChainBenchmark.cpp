// Speed of the microphone's processing chain (echo cancellation against a reference, gain control, extended
// voice detection), against WebRTC's AudioProcessing alone on the same input, and of detection plus gain
// control alone. Ten minutes of audio at 16 and 48 kHz in 20 ms buffers; figures are seconds of audio per
// second of process CPU time (all threads), best of a few rounds. Prints figures; asserts nothing.
//
// Usage: VoiceChainBenchmark [minutes]

#include "AutomaticGainControl.h"
#include "BenchmarkParts.h"
#include "Concurrency.h"
#include "Output.h"
#include "VoiceActivityDetector.h"
#include "WebRTCAEC.h"

#include <asio.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using namespace vopra;
using bench::cpuSeconds;
using Signals = bench::EchoScene;

namespace {

constexpr int kRounds = 3;
size_t speechFrames = 0; // keeps the detector's results in use; printed

// Runs `body` as one coroutine on a strand of the shared pool, as the session runs its tasks, and waits.
double measure(const std::function<asio::awaitable<void>()>& body) {
    const double start = cpuSeconds();
    auto future = asio::co_spawn(makeStrand(), body(), asio::use_future);
    future.get();
    return cpuSeconds() - start;
}

double moduleAlone(const Signals& s, int rate) {
    bench::ModuleAlone module(rate);
    const double start = cpuSeconds();
    for (size_t at = 0; at + module.frame <= s.microphone.size(); at += module.frame)
        module.process(s.reference.data() + at, s.microphone.data() + at);
    return cpuSeconds() - start;
}

double chain(const Signals& s, int rate, bool withEchoCancellation) {
    const size_t buffer = size_t(rate / 50);
    auto body = [&]() -> asio::awaitable<void> {
        std::unique_ptr<WebRTCAEC> aec;
        if (withEchoCancellation) aec = std::make_unique<WebRTCAEC>(rate);
        // The cores, as the session runs them on its strand.
        AutomaticGainControl::Core agc(AutomaticGainControl::Config::standard, float(rate));
        ExtendedVoiceActivityDetector::Core vad(VoiceActivityDetector::Config::standard);
        std::vector<VoiceActivityResult> results;
        std::vector<float> samples;
        for (size_t at = 0; at + buffer <= s.microphone.size(); at += buffer) {
            samples.assign(s.microphone.begin() + std::ptrdiff_t(at),
                           s.microphone.begin() + std::ptrdiff_t(at + buffer));
            if (aec) {
                aec->feedReference(std::span<const float>(s.reference).subspan(at, buffer));
                aec->process(samples);
            }
            agc.process(samples);
            results.clear();
            vad.process(samples, double(rate), results);
            speechFrames +=
                size_t(std::count_if(results.begin(), results.end(), [](auto& r) { return r.isSpeech; }));
        }
        co_return;
    };
    return measure(body);
}

} // namespace

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
    const double seconds = minutes * 60.0;
    setOutputCaptureForTesting([](OutputStream, std::string_view) {}); // the canceller's start-up lines

    std::printf(
        "audio: %.0f s per rate, 20 ms buffers; figures are seconds of audio per CPU second (best of %d)\n",
        seconds, kRounds);
    for (int rate : {16000, 48000}) {
        const auto signals = bench::echoScene(rate, size_t(seconds * rate));
        double module = 1e9, full = 1e9, agcVad = 1e9;
        for (int round = 0; round < kRounds; ++round) {
            module = std::min(module, moduleAlone(signals, rate));
            full = std::min(full, chain(signals, rate, true));
            agcVad = std::min(agcVad, chain(signals, rate, false));
        }
        std::printf("%5d Hz  AudioProcessing alone: %7.1fx   chain: %7.1fx (%.3f of the module alone)   "
                    "gain control + voice detection: %7.1fx   (speech frames seen: %zu)\n",
                    rate, seconds / module, seconds / full, module / full, seconds / agcVad, speechFrames);
        speechFrames = 0;
    }
    setOutputCaptureForTesting({});
    return 0;
}

// The session's parts at the session's pace. Every 20 ms one buffer's worth of work: WebRTC's AudioProcessing
// on 16 kHz speech with its reference (two 10 ms frames) and two AAC encoders ("fast", 32 kHz, 64 kbit/s, as
// the recorders run) on 20 ms of speech each, then sleep until the next buffer is due, as a session waits for
// its sound server. Then the same work back to back, which is how the session benchmark's floor measures the
// parts. Work done in 20 ms slices between sleeps pays for wake-ups and for caches that other processes have
// used meanwhile; a tight loop pays for neither. Prints figures; asserts nothing.
//
// Usage: PacedFloorBenchmark [seconds] [buffer ms]   (20 s and 20 ms by default; a larger buffer shows what
// processing in larger batches would save, at that much more latency)

#include "BenchmarkParts.h"
#include "Output.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

using namespace vopra;

namespace {

constexpr int kRate = 16000, kEncoderRate = 32000;
int bufferMs = 20;
size_t bufferSamples = kRate / 50, encoderBufferSamples = kEncoderRate / 50;

double wallSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

struct Parts {
    bench::EchoScene scene;
    std::vector<float> encoded;
    bench::ModuleAlone apm{kRate};
    bench::SpeechEncoder mic{"fast", kEncoderRate}, system{"fast", kEncoderRate};

    explicit Parts(size_t buffers)
        : scene(bench::echoScene(kRate, buffers * bufferSamples)),
          encoded(bench::speech(kEncoderRate, buffers * encoderBufferSamples)) {}

    void buffer(size_t index) {
        for (size_t at = index * bufferSamples; at < (index + 1) * bufferSamples; at += apm.frame)
            apm.process(scene.reference.data() + at, scene.microphone.data() + at);
        mic.append(encoded.data() + index * encoderBufferSamples, encoderBufferSamples);
        system.append(encoded.data() + index * encoderBufferSamples, encoderBufferSamples);
    }
};

// Share of one core for `buffers` buffers, one every `bufferMs` or back to back.
double share(size_t buffers, bool paced) {
    Parts parts(buffers);
    if (!parts.mic.ok() || !parts.system.ok()) {
        std::printf("the encoders cannot start\n");
        std::exit(1);
    }
    timespec due{};
    clock_gettime(CLOCK_MONOTONIC, &due);
    const double start = bench::cpuSeconds();
    for (size_t i = 0; i < buffers; ++i) {
        parts.buffer(i);
        if (!paced) continue;
        due.tv_nsec += long(bufferMs) * 1'000'000;
        if (due.tv_nsec >= 1'000'000'000) {
            due.tv_nsec -= 1'000'000'000;
            ++due.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
    }
    parts.mic.finish();
    parts.system.finish();
    return (bench::cpuSeconds() - start) / (double(buffers) * bufferMs / 1000.0);
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    if (argc > 2) bufferMs = std::clamp(std::atoi(argv[2]), 10, 1000) / 10 * 10; // whole 10 ms frames
    bufferSamples = size_t(kRate) * size_t(bufferMs) / 1000;
    encoderBufferSamples = size_t(kEncoderRate) * size_t(bufferMs) / 1000;
    const auto buffers = size_t(std::max(1.0, seconds * 1000.0 / bufferMs));
    setOutputCaptureForTesting([](OutputStream, std::string_view) {}); // the canceller's start-up lines
    const double started = wallSeconds();
    const double paced = share(buffers, true);
    const double wall = wallSeconds() - started;
    const double tight = share(buffers, false);
    setOutputCaptureForTesting({});
    std::printf("AudioProcessing + two AAC encoders on %.0f s of 16 kHz speech in %d ms buffers\n",
                double(buffers) * bufferMs / 1000.0, bufferMs);
    std::printf("paced, a buffer every %d ms: %.2f%% of one core (%.1f s of wall time)\n", bufferMs,
                100 * paced, wall);
    std::printf("back to back: %.2f%% of one core for the same audio; paced / back to back: %.2f\n",
                100 * tight, paced / tight);
    return 0;
}

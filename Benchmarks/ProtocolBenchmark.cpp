// Prints how many "audio" events of 320 samples (20 ms at 16 kHz) per second the protocol side encodes, with
// the calls the dispatcher makes for each buffer: 16-bit conversion, level, base64, the record, the envelope
// and the compact JSON text; then the same with each line written to /dev/null through the process's line
// writer. A figure, not a test: nothing here passes or fails.

#include "AudioProcessor.h"
#include "Output.h"
#include "Protocol.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <numbers>
#include <unistd.h>

using namespace vopra;
using namespace vopra::cli;

namespace {

constexpr size_t samplesPerEvent = 320;
constexpr int events = 200'000;
constexpr int rounds = 3;

std::vector<std::vector<float>> speechLikeBuffers(size_t count) {
    std::vector<std::vector<float>> buffers(count, std::vector<float>(samplesPerEvent));
    uint32_t seed = 1;
    size_t i = 0;
    for (auto& buffer : buffers) {
        for (float& x : buffer) {
            const double t = double(i++) / 16000.0;
            seed = seed * 1664525u + 1013904223u;
            const double noise = (double(seed >> 8) / double(1u << 24) - 0.5) * 0.02;
            x = float(0.4 * std::sin(2 * std::numbers::pi * 220 * t) + noise);
        }
    }
    return buffers;
}

// What the dispatcher does for one buffer up to the line it writes.
std::string audioEventLine(const std::vector<float>& samples, double timestamp) {
    std::string bytes = AudioProcessor::floatToInt16Bytes(samples);
    AudioBufferEvent event{AudioSourceType::microphone,
                           timestamp,
                           int64_t(samples.size()),
                           AudioProcessor::calculateRMS(samples),
                           AudioProcessor::calculatePeak(samples),
                           base64Encode(std::vector<uint8_t>(bytes.begin(), bytes.end()))};
    JsonValue payload = JsonValue::object();
    payload["type"] = "audio";
    payload["data"] = convertRecord(toJson(event));
    return encode({makeUUID(), MessageType::event, std::move(payload)});
}

// Events per second, best of `rounds`.
template <typename Body> double eventsPerSecond(const std::vector<std::vector<float>>& buffers, Body body) {
    double best = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < events; ++i)
            body(buffers[size_t(i) % buffers.size()], 1.7e9 + i * 0.02);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::max(best, events / seconds);
    }
    return best;
}

} // namespace

int main() {
    const auto buffers = speechLikeBuffers(500);
    size_t bytes = 0;
    const double encoded = eventsPerSecond(buffers, [&](const std::vector<float>& samples, double timestamp) {
        bytes += audioEventLine(samples, timestamp).size();
    });

    // The real writer on the real descriptor, pointed at /dev/null for the run.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    const double written = eventsPerSecond(buffers, [](const std::vector<float>& samples, double timestamp) {
        printOut(audioEventLine(samples, timestamp));
    });
    ::dup2(saved, STDOUT_FILENO);
    ::close(null);
    ::close(saved);

    std::printf("audio events of %zu samples, %zu bytes a line: encoded %.0f per second (%.2f us each); "
                "encoded and written to /dev/null %.0f per second (best of %d runs of %d)\n",
                samplesPerEvent, bytes / (size_t(events) * rounds), encoded, 1e6 / encoded, written, rounds,
                events);
    return 0;
}

// Prints how many seconds of audio per CPU second the AAC writer and the sample-rate converter get through.
// Speech from the test fixtures. A figure, not a test: nothing here passes or fails.

#include "BenchmarkParts.h"
#include "Platform/Facade/AVAudioConverter.h"

#include <cmath>
#include <cstdio>
#include <numbers>

using namespace vopra;
using bench::cpuSeconds;

namespace {

// Long enough that set-up noise matters little, and a whole number of 20 ms pieces (3000) at each
// rate used below, so the loops leave no tail unprocessed.
constexpr double audioSeconds = 60.0;

// Opening the encoder and building the speech happen before the clock starts, so the figure covers
// appending and finishing only. A coder that cannot start prints a line and returns, and the
// remaining runs go on.
void benchmarkEncoder(const char* coder, double rate) {
    bench::SpeechEncoder encoder(coder, rate);
    if (!encoder.ok()) {
        std::printf("encoder %-8s %6.0f Hz: cannot start\n", coder, rate);
        return;
    }
    const auto signal = bench::speech(rate, size_t(rate * audioSeconds));
    // 20 ms of samples: 640 at 32 kHz, 960 at 48 kHz.
    const auto chunk = size_t(rate * 0.02);
    const double start = cpuSeconds();
    for (size_t at = 0; at + chunk <= signal.size(); at += chunk)
        encoder.append(signal.data() + at, chunk);
    // Finishing stays inside the timed span, so work the writer leaves until the end is counted
    // too.
    encoder.finish();
    const double elapsed = cpuSeconds() - start;
    std::printf(
        "encoder %-8s %6.0f Hz mono 64 kbit/s: %7.1f s of audio per CPU second (%s, %.0f s in %.2f s)\n",
        coder, rate, audioSeconds / elapsed, encoder.encoderName().c_str(), audioSeconds, elapsed);
}

// One converter serves the whole signal, so its state carries over from piece to piece as in a
// continuous stream. The timed span includes copying each piece into the input buffer.
void benchmarkConverter(double from, double to,
                        AVSampleRateConverterAlgorithm algorithm = AVSampleRateConverterAlgorithm::normal) {
    auto inputFormat = *AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, from, 1, false);
    auto outputFormat = *AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, to, 1, false);
    auto converter = AVAudioConverter::make(inputFormat, outputFormat, algorithm);
    const auto signal = bench::speech(from, size_t(from * audioSeconds));
    const auto chunk = uint32_t(from * 0.02);
    auto input = AVAudioPCMBuffer::make(inputFormat, chunk);
    // The piece's length at the new rate plus 64 spare frames, for calls that yield slightly more
    // than the exact ratio: 960 frames from 48000 to 16000 Hz give 320 + 64 = 384.
    auto output = AVAudioPCMBuffer::make(outputFormat, uint32_t(double(chunk) * to / from) + 64);
    size_t produced = 0;

    const double start = cpuSeconds();
    for (size_t at = 0; at + chunk <= signal.size(); at += chunk) {
        std::copy(signal.begin() + long(at), signal.begin() + long(at + chunk), input->floatChannelData()[0]);
        input->setFrameLength(chunk);
        // Reset for each piece: the converter may call the block more than once per conversion,
        // and a second hand-over would feed the same 20 ms twice.
        bool handed = false;
        AVAudioConverterInputBlock pull = [&](uint32_t, AVAudioConverterInputStatus& status) {
            // "No data now" rather than end of stream, because the next piece continues the same
            // signal.
            status = handed ? AVAudioConverterInputStatus::noDataNow : AVAudioConverterInputStatus::haveData;
            if (handed) return std::shared_ptr<AVAudioPCMBuffer>();
            handed = true;
            return input;
        };
        std::optional<PlatformError> error;
        converter->convertToBuffer(*output, error, pull);
        produced += output->frameLength();
    }
    const double elapsed = cpuSeconds() - start;
    const bool soonest = algorithm == AVSampleRateConverterAlgorithm::minimumPhase;
    std::printf(
        "converter %6.0f -> %6.0f Hz, 20 ms pieces%s: %8.1f s of audio per CPU second (%zu frames out)\n",
        from, to, soonest ? ", least delay" : "", audioSeconds / elapsed, produced);
}

} // namespace

int main() {
    std::printf("%.0f s of audio per run\n", audioSeconds);
    for (double rate : {32000.0, 48000.0}) {
        benchmarkEncoder("twoloop", rate);
        benchmarkEncoder("fast", rate);
    }
    benchmarkConverter(16000, 32000);
    benchmarkConverter(48000, 16000);
    benchmarkConverter(48000, 16000, AVSampleRateConverterAlgorithm::minimumPhase); // what the captures use
    benchmarkConverter(44100, 16000, AVSampleRateConverterAlgorithm::minimumPhase);
    benchmarkConverter(44100, 48000);
    return 0;
}

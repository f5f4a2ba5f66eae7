// Prints how many seconds of audio per second the AAC writer and the sample-rate converter get through.
// A figure, not a test: nothing here passes or fails.

#include "Platform/AVAudioConverter.h"
#include "Platform/Linux/FFmpegAssetWriter.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <unistd.h>

using namespace vopra;

namespace {

constexpr double audioSeconds = 60.0;

std::vector<float> speechLike(double rate, size_t n) {
    // Two tones under a slow amplitude swing, with a little noise: closer to speech than a pure sine.
    std::vector<float> x(n);
    uint32_t seed = 1;
    for (size_t i = 0; i < n; ++i) {
        const double t = double(i) / rate;
        seed = seed * 1664525u + 1013904223u;
        const double noise = (double(seed >> 8) / double(1u << 24) - 0.5) * 0.02;
        x[i] = float(0.4 * (0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3 * t)) *
                         (std::sin(2 * std::numbers::pi * 220 * t) + 0.5 * std::sin(2 * std::numbers::pi * 1250 * t)) +
                     noise);
    }
    return x;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void benchmarkEncoder(const char* coder, double rate) {
    const auto path = std::filesystem::temp_directory_path() / ("vopra-bench-" + std::to_string(getpid()) + ".m4a");
    auto writer = FFmpegAssetWriter::make(path.string(), AVFileTypeAppleM4A, coder);
    AVAssetWriterInput input(AVMediaTypeAudio, {{AVFormatIDKey, int64_t(kAudioFormatMPEG4AAC)},
                                                {AVSampleRateKey, rate},
                                                {AVNumberOfChannelsKey, int64_t(1)},
                                                {AVEncoderBitRateKey, int64_t(64000)}});
    writer->addInput(input);
    if (!writer->startWriting()) {
        std::printf("encoder %-8s %6.0f Hz: cannot start\n", coder, rate);
        return;
    }
    writer->startSessionAtSourceTime(CMTime::zero());
    const auto signal = speechLike(rate, size_t(rate * audioSeconds));
    const auto chunk = size_t(rate * 0.02);
    CMAudioFormatDescriptionRef description;
    CMAudioFormatDescriptionCreate({rate, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 4, 1, 4, 1, 32, 0},
                                   description);

    const auto start = std::chrono::steady_clock::now();
    for (size_t at = 0; at + chunk <= signal.size(); at += chunk) {
        CMBlockBufferRef block;
        CMSampleBufferRef buffer;
        CMBlockBufferCreateWithMemoryBlock(chunk * 4, block);
        CMBlockBufferReplaceDataBytes(signal.data() + at, *block, 0, chunk * 4);
        CMAudioSampleBufferCreateReadyWithPacketDescriptions(block, description, int64_t(chunk),
                                                             CMTimeMake(int64_t(at), int32_t(rate)), buffer);
        input.appendSampleBuffer(buffer);
    }
    input.markAsFinished();
    writer->finishWriting(nullptr);
    const double elapsed = secondsSince(start);
    std::printf("encoder %-8s %6.0f Hz mono 64 kbit/s: %7.1f s of audio per second (%s, %.0f s in %.2f s)\n", coder, rate,
                audioSeconds / elapsed, writer->encoderName().c_str(), audioSeconds, elapsed);
    std::filesystem::remove(path);
}

void benchmarkConverter(double from, double to) {
    auto inputFormat = *AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, from, 1, false);
    auto outputFormat = *AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, to, 1, false);
    auto converter = AVAudioConverter::make(inputFormat, outputFormat);
    const auto signal = speechLike(from, size_t(from * audioSeconds));
    const auto chunk = uint32_t(from * 0.02);
    auto input = AVAudioPCMBuffer::make(inputFormat, chunk);
    auto output = AVAudioPCMBuffer::make(outputFormat, uint32_t(double(chunk) * to / from) + 64);
    size_t produced = 0;

    const auto start = std::chrono::steady_clock::now();
    for (size_t at = 0; at + chunk <= signal.size(); at += chunk) {
        std::copy(signal.begin() + long(at), signal.begin() + long(at + chunk), input->floatChannelData()[0]);
        input->setFrameLength(chunk);
        bool handed = false;
        AVAudioConverterInputBlock pull = [&](uint32_t, AVAudioConverterInputStatus& status) {
            status = handed ? AVAudioConverterInputStatus::noDataNow : AVAudioConverterInputStatus::haveData;
            if (handed) return std::shared_ptr<AVAudioPCMBuffer>();
            handed = true;
            return input;
        };
        std::optional<PlatformError> error;
        converter->convertToBuffer(*output, error, pull);
        produced += output->frameLength();
    }
    const double elapsed = secondsSince(start);
    std::printf("converter %6.0f -> %6.0f Hz, 20 ms pieces: %8.1f s of audio per second (%zu frames out)\n", from, to,
                audioSeconds / elapsed, produced);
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
    benchmarkConverter(44100, 48000);
    return 0;
}

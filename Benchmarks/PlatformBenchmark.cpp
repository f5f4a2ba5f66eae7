// Prints how many seconds of audio per CPU second the AAC writer and the sample-rate converter get through.
// Speech from the test fixtures. A figure, not a test: nothing here passes or fails.

#include "Platform/AVAudioConverter.h"
#include "Platform/Facade/FacadeAssetWriter.h"
#include "Platform/Linux/FfmpegAacWriter.h"

#include "../Tests/Fixtures/voice/Speech.h"

#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <unistd.h>

using namespace vopra;

namespace {

constexpr double audioSeconds = 60.0;

// The test fixtures' two talkers, looped: the encoders' cost depends on what they encode, and speech costs
// them far more than tones or silence.
std::vector<float> speech(double rate, size_t n) {
    auto talk = testing_voice::loadSpeech(testing_voice::kFarEndSpeech, rate);
    const auto other = testing_voice::loadSpeech(testing_voice::kNearEndSpeech, rate);
    talk.insert(talk.end(), other.begin(), other.end());
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = talk[i % talk.size()];
    return x;
}

// Process CPU time, so that other load on the machine does not count.
double cpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

void benchmarkEncoder(const char* coder, double rate) {
    const auto path = std::filesystem::temp_directory_path() / ("vopra-bench-" + std::to_string(getpid()) + ".m4a");
    auto writer = std::static_pointer_cast<FacadeAssetWriter>(makeFfmpegAssetWriter(path.string(), AVFileTypeAppleM4A, coder));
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
    const auto signal = speech(rate, size_t(rate * audioSeconds));
    const auto chunk = size_t(rate * 0.02);
    CMAudioFormatDescriptionRef description;
    CMAudioFormatDescriptionCreate({rate, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 4, 1, 4, 1, 32, 0},
                                   description);

    const double start = cpuSeconds();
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
    const double elapsed = cpuSeconds() - start;
    std::printf("encoder %-8s %6.0f Hz mono 64 kbit/s: %7.1f s of audio per CPU second (%s, %.0f s in %.2f s)\n", coder, rate,
                audioSeconds / elapsed, writer->encoderName().c_str(), audioSeconds, elapsed);
    std::filesystem::remove(path);
}

void benchmarkConverter(double from, double to,
                        AVSampleRateConverterAlgorithm algorithm = AVSampleRateConverterAlgorithm::normal) {
    auto inputFormat = *AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, from, 1, false);
    auto outputFormat = *AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, to, 1, false);
    auto converter = AVAudioConverter::make(inputFormat, outputFormat, algorithm);
    const auto signal = speech(from, size_t(from * audioSeconds));
    const auto chunk = uint32_t(from * 0.02);
    auto input = AVAudioPCMBuffer::make(inputFormat, chunk);
    auto output = AVAudioPCMBuffer::make(outputFormat, uint32_t(double(chunk) * to / from) + 64);
    size_t produced = 0;

    const double start = cpuSeconds();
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
    const double elapsed = cpuSeconds() - start;
    const bool soonest = algorithm == AVSampleRateConverterAlgorithm::minimumPhase;
    std::printf("converter %6.0f -> %6.0f Hz, 20 ms pieces%s: %8.1f s of audio per CPU second (%zu frames out)\n", from,
                to, soonest ? ", least delay" : "", audioSeconds / elapsed, produced);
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

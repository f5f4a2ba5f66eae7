#pragma once
// What the benchmarks share: the process's CPU time, the fixtures' speech looped, and an AAC writer fed in
// pieces as the recorder feeds it.

#include "Platform/Facade/FacadeAssetWriter.h"
#include "Platform/Linux/FfmpegAacWriter.h"

#include "../Tests/Fixtures/voice/Speech.h"

#include <ctime>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace vopra::bench {

// Process CPU time (all threads), so that other load on the machine does not count.
inline double cpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// The test fixtures' two talkers, looped: the encoders' cost depends on what they encode, and speech costs
// them far more than tones or silence.
inline std::vector<float> speech(double rate, size_t n) {
    auto talk = testing_voice::loadSpeech(testing_voice::kFarEndSpeech, rate);
    const auto other = testing_voice::loadSpeech(testing_voice::kNearEndSpeech, rate);
    talk.insert(talk.end(), other.begin(), other.end());
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = talk[i % talk.size()];
    return x;
}

// Mono AAC at 64 kbit/s into a scratch .m4a that goes when the encoder does.
class SpeechEncoder {
public:
    SpeechEncoder(const char* coder, double rate)
        : rate(rate),
          path(std::filesystem::temp_directory_path() /
               ("vopra-bench-" + std::to_string(getpid()) + "-" + std::to_string(next++) + ".m4a")),
          writer(std::static_pointer_cast<FacadeAssetWriter>(makeFfmpegAssetWriter(path.string(), AVFileTypeAppleM4A, coder))),
          input(AVMediaTypeAudio, {{AVFormatIDKey, int64_t(kAudioFormatMPEG4AAC)},
                                   {AVSampleRateKey, rate},
                                   {AVNumberOfChannelsKey, int64_t(1)},
                                   {AVEncoderBitRateKey, int64_t(64000)}}) {
        writer->addInput(input);
        started = writer->startWriting();
        if (started) writer->startSessionAtSourceTime(CMTime::zero());
        CMAudioFormatDescriptionCreate({rate, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
                                        4, 1, 4, 1, 32, 0},
                                       description);
    }
    ~SpeechEncoder() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
    SpeechEncoder(const SpeechEncoder&) = delete;
    SpeechEncoder& operator=(const SpeechEncoder&) = delete;

    bool ok() const { return started; }
    std::string encoderName() const { return writer->encoderName(); }

    void append(const float* samples, size_t count) {
        CMBlockBufferRef block;
        CMSampleBufferRef buffer;
        CMBlockBufferCreateWithMemoryBlock(count * 4, block);
        CMBlockBufferReplaceDataBytes(samples, *block, 0, count * 4);
        CMAudioSampleBufferCreateReadyWithPacketDescriptions(block, description, int64_t(count),
                                                             CMTimeMake(sampleTime, int32_t(rate)), buffer);
        input.appendSampleBuffer(buffer);
        sampleTime += int64_t(count);
    }

    void finish() {
        input.markAsFinished();
        writer->finishWriting(nullptr);
    }

private:
    static inline int next = 0;
    double rate;
    std::filesystem::path path;
    std::shared_ptr<FacadeAssetWriter> writer;
    AVAssetWriterInput input;
    CMAudioFormatDescriptionRef description;
    int64_t sampleTime = 0;
    bool started = false;
};

} // namespace vopra::bench

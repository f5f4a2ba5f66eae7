#pragma once
// What the benchmarks share: the process's CPU time, the fixtures' speech looped, an echo scene made of it,
// WebRTC's AudioProcessing fed frame by frame, and an AAC writer fed in pieces as the recorder feeds it.

#include "Platform/Facade/FacadeAssetWriter.h"
#include "Platform/Linux/FfmpegAacWriter.h"
#include "WebRTCBridge.h"

#include "../Tests/Fixtures/voice/Speech.h"

#include <algorithm>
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
    for (size_t i = 0; i < n; ++i)
        x[i] = talk[i % talk.size()];
    return x;
}

// The far end for the speakers, and at the microphone its echo, 30 ms late and weaker, under the near-end
// talker.
struct EchoScene {
    std::vector<float> reference;
    std::vector<float> microphone;
};

inline EchoScene echoScene(int rate, size_t samples) {
    const auto far = testing_voice::loadSpeech(testing_voice::kFarEndSpeech, rate);
    const auto near = testing_voice::loadSpeech(testing_voice::kNearEndSpeech, rate);
    const size_t delay = size_t(rate) * 30 / 1000;
    EchoScene s{std::vector<float>(samples), std::vector<float>(samples)};
    for (size_t t = 0; t < samples; ++t) {
        s.reference[t] = far[t % far.size()];
        s.microphone[t] =
            (t >= delay ? 0.4f * s.reference[t - delay] : 0.0f) + 0.7f * near[(t * 7 / 5) % near.size()];
    }
    return s;
}

// WebRTC's AudioProcessing alone, as the floor measures it: each 10 ms reference frame, then the microphone
// frame of the same moment.
class ModuleAlone {
public:
    explicit ModuleAlone(int rate)
        : frame(size_t(rate / 100)), handle(webrtc_apm_create(rate, 1)), render(frame), capture(frame) {}
    ~ModuleAlone() { webrtc_apm_destroy(handle); }
    ModuleAlone(const ModuleAlone&) = delete;
    ModuleAlone& operator=(const ModuleAlone&) = delete;

    void process(const float* reference, const float* microphone) {
        std::copy_n(reference, frame, render.begin());
        webrtc_apm_process_render(handle, render.data());
        std::copy_n(microphone, frame, capture.begin());
        webrtc_apm_set_stream_delay(handle, 0);
        webrtc_apm_process_capture(handle, capture.data());
    }

    const size_t frame;

private:
    WebRTCAPMHandle* handle;
    std::vector<float> render, capture;
};

// Mono AAC at 64 kbit/s into a scratch .m4a that goes when the encoder does.
class SpeechEncoder {
public:
    SpeechEncoder(const char* coder, double rate)
        : rate(rate),
          path(std::filesystem::temp_directory_path() /
               ("vopra-bench-" + std::to_string(getpid()) + "-" + std::to_string(next++) + ".m4a")),
          writer(std::make_shared<FacadeAssetWriter>(path.string(), AVFileTypeAppleM4A,
                                                     ffmpegAacFiles(coder)(path.string()))),
          input(AVMediaTypeAudio, {{AVFormatIDKey, int64_t(kAudioFormatMPEG4AAC)},
                                   {AVSampleRateKey, rate},
                                   {AVNumberOfChannelsKey, int64_t(1)},
                                   {AVEncoderBitRateKey, int64_t(64000)}}) {
        writer->addInput(input);
        started = writer->startWriting();
        if (started) writer->startSessionAtSourceTime(CMTime::zero());
        CMAudioFormatDescriptionCreate({rate, kAudioFormatLinearPCM,
                                        kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 4, 1, 4, 1, 32,
                                        0},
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

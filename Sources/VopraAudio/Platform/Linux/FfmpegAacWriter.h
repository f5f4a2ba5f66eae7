#pragma once
// The AAC file writer over FFmpeg: AAC-LC mono at the given rate and bit rate, in an .m4a file.
//
// Crash safety: while writing, the file at the output location is a fragmented MP4 whose fragments are
// flushed to disk every `fragmentSeconds` of audio, so a killed process leaves a file that decodes up
// to the last fragment. Finishing rewrites it into an ordinary MP4 with its index first (faststart),
// written beside it and renamed over it, which every player and speech service accepts.

#include "Platform/AacFileWriter.h"

#include <memory>
#include <string>

namespace vopra {

class FfmpegAacWriter final : public AacFileWriter {
public:
    // "fast" or "twoloop". At 64 kbit/s mono, speech through "fast" decodes closer to the input
    // (31.7 dB against 22.6 dB SNR on our speech) for about a third of the CPU; "twoloop" pays off only
    // at low rates.
    static constexpr const char* defaultCoder = "fast";
    static constexpr double fragmentSeconds = 0.5;
    static constexpr int framesPerBatch = 4; // encoder frames (1024 samples) gathered before encoding

    FfmpegAacWriter(std::string path, std::string coder = defaultCoder);
    ~FfmpegAacWriter() override;

    bool supportsRate(double rate) const override;
    BackendStatus open(const AacFileSettings& settings) override;
    BackendStatus write(const float* samples, int64_t frames, int64_t startFrame) override;
    BackendStatus finish() override;
    void cancel() override;
    std::optional<int64_t> framesKept() const override;
    std::string encoderName() const override { return "aac/" + coder; }

private:
    struct State;
    std::unique_ptr<State> state;
    std::string path;
    std::string coder;
};

// The backend's factory: FFmpeg writers with `coder`.
AacFileWriterFactory ffmpegAacFiles(std::string coder = FfmpegAacWriter::defaultCoder);

} // namespace vopra

#pragma once
// The asset writer over FFmpeg: AAC-LC at the input's rate, channels and bit rate, in an .m4a file.
//
// Crash safety: while writing, the file at the output location is a fragmented MP4 whose fragments are
// flushed to disk every `fragmentSeconds` of audio, so a killed process leaves a file that decodes up
// to the last fragment. Finishing rewrites it into an ordinary MP4 with its index first (faststart),
// written beside it and renamed over it, which every player and speech service accepts.

#include "Platform/AVAssetWriter.h"

#include <memory>
#include <string>

namespace vopra {

class FFmpegAssetWriter final : public AVAssetWriter {
public:
    // "fast" or "twoloop". At 64 kbit/s mono, speech through "fast" decodes closer to the input
    // (31.7 dB against 22.6 dB SNR on our speech) for about a third of the CPU; "twoloop" pays off only
    // at low rates.
    static constexpr const char* defaultCoder = "fast";
    static constexpr double fragmentSeconds = 0.5;
    static constexpr int framesPerBatch = 4; // encoder frames (1024 samples) gathered before encoding

    // Throws PlatformErrorException for file types other than .m4a and locations that are not paths.
    static std::shared_ptr<FFmpegAssetWriter> make(const std::string& outputURL, const std::string& fileType,
                                                   std::string coder = defaultCoder);
    ~FFmpegAssetWriter() override;

    // Name of the encoder in use, with its coder ("aac/fast").
    std::string encoderName() const;

protected:
    bool settingsSupported(const AudioSettings& settings) const override;
    bool openFile(const AudioSettings& settings, PlatformError& outError) override;
    bool append(const CMSampleBuffer& sampleBuffer, CMTime sessionStart, PlatformError& outError) override;
    bool finish(PlatformError& outError) override;
    void cancel() override;

private:
    FFmpegAssetWriter(std::string path, std::string fileType, std::string coder);
    struct State;
    std::unique_ptr<State> state;
    std::string path;
    std::string coder;
};

} // namespace vopra

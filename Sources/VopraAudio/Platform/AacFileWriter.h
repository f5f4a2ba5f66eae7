#pragma once
// The AAC file-writer backend: mono AAC-LC into one .m4a file. While writing the file is a fragmented MP4
// whose fragments reach the disk every half second or so, so a killed process leaves audio that plays;
// finishing turns it into an ordinary MP4 with its index first.
//
// Calls come from one thread at a time.

#include "Platform/BackendError.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vopra {

// The rates of AAC's sampling-frequency table, which an AAC encoder takes.
inline bool isAacSampleRate(double rate) {
    for (int supported :
         {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350}) {
        if (rate == double(supported)) return true;
    }
    return false;
}

struct AacFileSettings {
    uint32_t sampleRate = 0;
    int64_t bitRate = 64000;
};

class AacFileWriter {
public:
    virtual ~AacFileWriter() = default;
    // Whether the encoder takes this rate.
    virtual bool supportsRate(double rate) const = 0;
    virtual BackendStatus open(const AacFileSettings& settings) = 0;
    // Mono samples placed at `startFrame` of the file's timeline: a gap becomes silence, an overlap is
    // skipped.
    virtual BackendStatus write(const float* samples, int64_t frames, int64_t startFrame) = 0;
    virtual BackendStatus finish() = 0;
    // Stops writing; what reached the file so far stays playable.
    virtual void cancel() = 0;
    // After a failed write: the frames the file holds once it is closed (a broken end is cut off, and a file
    // with nothing playable left is removed). Absent when the backend cannot tell.
    virtual std::optional<int64_t> framesKept() const { return std::nullopt; }
    // Names the encoder in use, for figures ("aac/fast").
    virtual std::string encoderName() const = 0;
};

// Makes the writer of the file at `path`; nothing is opened before `open`.
using AacFileWriterFactory = std::function<std::unique_ptr<AacFileWriter>(const std::string& path)>;

} // namespace vopra

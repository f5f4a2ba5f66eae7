#pragma once
// The asset writer port and the sample buffers it takes.
//
// A writer writes one audio input to one file. Sample buffers carry 32-bit float mono PCM with a
// presentation time; the writer encodes them with the input's settings. Calls come from one thread at a
// time; the finish completion runs once, on any thread.

#include "Platform/Facade/CoreAudioTypes.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vopra {

// Core Media time: value / timescale seconds.
struct CMTime {
    int64_t value = 0;
    int32_t timescale = 0;
    static CMTime zero() { return {0, 1}; }
    friend bool operator==(const CMTime&, const CMTime&) = default;
};
inline CMTime CMTimeMake(int64_t value, int32_t timescale) {
    return {value, timescale};
}

struct CMAudioFormatDescription {
    AudioStreamBasicDescription streamDescription;
};
using CMAudioFormatDescriptionRef = std::shared_ptr<const CMAudioFormatDescription>;

struct CMBlockBuffer {
    std::vector<uint8_t> bytes;
};
using CMBlockBufferRef = std::shared_ptr<CMBlockBuffer>;

struct CMSampleBuffer {
    CMBlockBufferRef data;
    CMAudioFormatDescriptionRef format;
    int64_t numSamples = 0;
    CMTime presentationTimeStamp;
};
using CMSampleBufferRef = std::shared_ptr<const CMSampleBuffer>;

inline constexpr OSStatus kCMFormatDescriptionError_InvalidParameter = -12710;
inline constexpr OSStatus kCMBlockBufferBadLengthParameterErr = -12704;
inline constexpr OSStatus kCMBlockBufferBadOffsetParameterErr = -12703;
inline constexpr OSStatus kCMSampleBufferError_RequiredParameterMissing = -12731;
inline constexpr OSStatus kCMSampleBufferError_InvalidMediaFormat = -12743;

// Only linear PCM float32 packed mono/interleaved descriptions are accepted.
OSStatus CMAudioFormatDescriptionCreate(const AudioStreamBasicDescription& asbd,
                                        CMAudioFormatDescriptionRef& outDescription);
// A block of `length` bytes owned by the block buffer, zero-filled.
OSStatus CMBlockBufferCreateWithMemoryBlock(size_t length, CMBlockBufferRef& outBlockBuffer);
OSStatus CMBlockBufferReplaceDataBytes(const void* source, CMBlockBuffer& destination,
                                       size_t offsetIntoDestination, size_t dataLength);
// The block must hold `numSamples` frames of the description.
OSStatus CMAudioSampleBufferCreateReadyWithPacketDescriptions(
    const CMBlockBufferRef& dataBuffer, const CMAudioFormatDescriptionRef& formatDescription,
    int64_t numSamples, CMTime presentationTimeStamp, CMSampleBufferRef& outSampleBuffer);

// Output settings keys and their values.
inline constexpr const char* AVFormatIDKey = "AVFormatIDKey";
inline constexpr const char* AVSampleRateKey = "AVSampleRateKey";
inline constexpr const char* AVNumberOfChannelsKey = "AVNumberOfChannelsKey";
inline constexpr const char* AVEncoderBitRateKey = "AVEncoderBitRateKey";
inline constexpr const char* AVChannelLayoutKey = "AVChannelLayoutKey";
using AudioSettingValue = std::variant<int64_t, double, std::vector<uint8_t>>;
using AudioSettings = std::map<std::string, AudioSettingValue>;

inline constexpr const char* AVFileTypeAppleM4A = "com.apple.m4a-audio";
inline constexpr const char* AVMediaTypeAudio = "soun";

// userInfo key of a writer error's underlying cause in plain words ("No space left on device"), where the
// description names the step that failed.
inline constexpr const char* AVErrorFailureReasonKey = "failureReason";

enum class AVAssetWriterStatus { unknown = 0, writing = 1, completed = 2, failed = 3, cancelled = 4 };

class AVAssetWriter;

class AVAssetWriterInput {
public:
    AVAssetWriterInput(std::string mediaType, AudioSettings outputSettings);

    const std::string& mediaType() const { return mediaType_; }
    const AudioSettings& outputSettings() const { return outputSettings_; }
    bool expectsMediaDataInRealTime = false;

    bool isReadyForMoreMediaData() const;
    bool appendSampleBuffer(const CMSampleBufferRef& sampleBuffer);
    void markAsFinished();

private:
    friend class AVAssetWriter;
    std::string mediaType_;
    AudioSettings outputSettings_;
    std::weak_ptr<AVAssetWriter> writer; // set by addInput
};

// A provider subclasses this and implements the protected hooks; the bookkeeping of statuses is here.
// Writers live in shared_ptrs; an input whose writer is gone is never ready and appends nothing.
class AVAssetWriter : public std::enable_shared_from_this<AVAssetWriter> {
public:
    virtual ~AVAssetWriter() = default;

    const std::string& outputURL() const { return outputURL_; }
    const std::string& outputFileType() const { return outputFileType_; }
    AVAssetWriterStatus status() const { return status_; }
    const std::optional<PlatformError>& error() const { return error_; }

    // Refuses a second input, inputs of other media, and settings the writer cannot encode.
    bool canAddInput(const AVAssetWriterInput& input) const;
    void addInput(AVAssetWriterInput& input);
    // Opens the file. On false, `status()` is failed and `error()` says why.
    bool startWriting();
    void startSessionAtSourceTime(CMTime time);
    void finishWriting(std::function<void()> completion);
    void cancelWriting();
    // After a failure: the frames the file keeps once closed, when the writer can tell.
    virtual std::optional<int64_t> framesKeptAfterFailure() const { return std::nullopt; }

protected:
    AVAssetWriter(std::string outputURL, std::string fileType);
    virtual bool settingsSupported(const AudioSettings& settings) const = 0;
    // A hook that fails and leaves `outError` empty (no domain, no description) fails without an error
    // object.
    virtual bool openFile(const AudioSettings& settings, PlatformError& outError) = 0;
    virtual bool readyForMoreMediaData() const { return true; }
    virtual bool append(const CMSampleBuffer& sampleBuffer, CMTime sessionStart, PlatformError& outError) = 0;
    // Finishes the file; runs on the calling thread, the completion is called after.
    virtual bool finish(PlatformError& outError) = 0;
    virtual void cancel() {}
    void fail(std::optional<PlatformError> error);

private:
    friend class AVAssetWriterInput;
    std::string outputURL_;
    std::string outputFileType_;
    AVAssetWriterStatus status_ = AVAssetWriterStatus::unknown;
    std::optional<PlatformError> error_;
    std::optional<AudioSettings> inputSettings; // of the one input added
    std::optional<CMTime> sessionStart;
    bool inputFinished = false;
};

class PlatformErrorException : public std::exception {
public:
    explicit PlatformErrorException(PlatformError error) : error_(std::move(error)) {}
    const PlatformError& error() const { return error_; }
    const char* what() const noexcept override { return error_.localizedDescription.c_str(); }

private:
    PlatformError error_;
};

} // namespace vopra

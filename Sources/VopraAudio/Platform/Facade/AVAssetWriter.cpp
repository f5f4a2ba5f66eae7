/*
 * Builds the sample buffers a writer takes and keeps the state that decides when a writer may
 * open, append, finish or fail. A format description and a filled block are joined into a sample
 * buffer. The input holds only a weak link to its writer and reads the writer's status, session
 * start and finished flag, so the working order is addInput, startWriting,
 * startSessionAtSourceTime, appends, finishWriting. Encoding is left to the subclass hooks.
 */
#include "Platform/Facade/AVAssetWriter.h"

#include <cstring>

namespace vopra {

OSStatus CMAudioFormatDescriptionCreate(const AudioStreamBasicDescription& asbd,
                                        CMAudioFormatDescriptionRef& outDescription) {
    // The frame size must match packed interleaved floats: 4 bytes for mono, 8 for stereo. The
    // non-interleaved flag is refused even for mono, and a refusal leaves the output reference as
    // it was.
    const bool floatPCM = asbd.mFormatID == kAudioFormatLinearPCM &&
                          (asbd.mFormatFlags & kAudioFormatFlagIsFloat) && asbd.mBitsPerChannel == 32 &&
                          asbd.mChannelsPerFrame > 0 && asbd.mSampleRate > 0 && asbd.mFramesPerPacket == 1 &&
                          asbd.mBytesPerFrame == 4 * asbd.mChannelsPerFrame &&
                          !(asbd.mFormatFlags & kAudioFormatFlagIsNonInterleaved);
    if (!floatPCM) return kCMFormatDescriptionError_InvalidParameter;
    outDescription = std::make_shared<const CMAudioFormatDescription>(CMAudioFormatDescription{asbd});
    return noErr;
}

OSStatus CMBlockBufferCreateWithMemoryBlock(size_t length, CMBlockBufferRef& outBlockBuffer) {
    outBlockBuffer = std::make_shared<CMBlockBuffer>(CMBlockBuffer{std::vector<uint8_t>(length, 0)});
    return noErr;
}

OSStatus CMBlockBufferReplaceDataBytes(const void* source, CMBlockBuffer& destination, size_t offset,
                                       size_t length) {
    if (offset > destination.bytes.size()) return kCMBlockBufferBadOffsetParameterErr;
    // The offset was checked first, so the subtraction cannot wrap: with 8 bytes and offset 6, a
    // length of 4 exceeds the 2 left. A null source passes only with length 0.
    if (length > destination.bytes.size() - offset || (length > 0 && !source))
        return kCMBlockBufferBadLengthParameterErr;
    if (length > 0) std::memcpy(destination.bytes.data() + offset, source, length);
    return noErr;
}

OSStatus CMAudioSampleBufferCreateReadyWithPacketDescriptions(
    const CMBlockBufferRef& dataBuffer, const CMAudioFormatDescriptionRef& formatDescription,
    int64_t numSamples, CMTime presentationTimeStamp, CMSampleBufferRef& outSampleBuffer) {
    if (!dataBuffer || !formatDescription || numSamples <= 0 || presentationTimeStamp.timescale <= 0) {
        return kCMSampleBufferError_RequiredParameterMissing;
    }
    // The sample count is known to be positive here, so the cast keeps its value; 480 mono frames
    // need 1920 bytes. A larger block is accepted.
    const uint64_t needed = uint64_t(numSamples) * formatDescription->streamDescription.mBytesPerFrame;
    if (dataBuffer->bytes.size() < needed) return kCMSampleBufferError_InvalidMediaFormat;
    outSampleBuffer = std::make_shared<const CMSampleBuffer>(
        CMSampleBuffer{dataBuffer, formatDescription, numSamples, presentationTimeStamp});
    return noErr;
}

// --- writer bookkeeping --------------------------------------------------------------------------

namespace {
// Turns an error the hook left empty into no value, so a writer can be failed while error() holds
// nothing.
std::optional<PlatformError> errorObject(PlatformError error) {
    if (error.domain.empty() && error.localizedDescription.empty()) return std::nullopt;
    return error;
}
} // namespace

AVAssetWriterInput::AVAssetWriterInput(std::string mediaType, AudioSettings outputSettings)
    : mediaType_(std::move(mediaType)), outputSettings_(std::move(outputSettings)) {}

bool AVAssetWriterInput::isReadyForMoreMediaData() const {
    const auto owner = writer.lock();
    return owner && owner->status_ == AVAssetWriterStatus::writing && owner->sessionStart &&
           !owner->inputFinished && owner->readyForMoreMediaData();
}

bool AVAssetWriterInput::appendSampleBuffer(const CMSampleBufferRef& sampleBuffer) {
    const auto owner = writer.lock();
    // A refusal here leaves the writer's status alone, while a failing append hook below ends the
    // whole writer.
    if (!owner || !sampleBuffer || !isReadyForMoreMediaData()) return false;
    PlatformError error;
    if (!owner->append(*sampleBuffer, *owner->sessionStart, error)) {
        owner->fail(errorObject(std::move(error)));
        return false;
    }
    return true;
}

void AVAssetWriterInput::markAsFinished() {
    if (const auto owner = writer.lock()) owner->inputFinished = true;
}

AVAssetWriter::AVAssetWriter(std::string outputURL, std::string fileType)
    : outputURL_(std::move(outputURL)), outputFileType_(std::move(fileType)) {}

bool AVAssetWriter::canAddInput(const AVAssetWriterInput& candidate) const {
    return status_ == AVAssetWriterStatus::unknown && !inputSettings &&
           candidate.mediaType() == AVMediaTypeAudio && settingsSupported(candidate.outputSettings());
}

void AVAssetWriter::addInput(AVAssetWriterInput& candidate) {
    if (!canAddInput(candidate)) return;
    inputSettings = candidate.outputSettings();
    // The link stays empty unless a shared_ptr already owns the writer, and the input would then
    // never become ready.
    candidate.writer = weak_from_this();
}

bool AVAssetWriter::startWriting() {
    if (status_ != AVAssetWriterStatus::unknown) return false;
    if (!inputSettings) {
        fail(PlatformError{"AVFoundationErrorDomain", -11800, "The writer has no input", {}});
        return false;
    }
    PlatformError error;
    if (!openFile(*inputSettings, error)) {
        fail(errorObject(std::move(error)));
        return false;
    }
    status_ = AVAssetWriterStatus::writing;
    return true;
}

void AVAssetWriter::startSessionAtSourceTime(CMTime time) {
    // Only the first start counts, and one made before startWriting succeeds is dropped.
    if (status_ == AVAssetWriterStatus::writing && !sessionStart) sessionStart = time;
}

void AVAssetWriter::finishWriting(std::function<void()> completion) {
    if (status_ == AVAssetWriterStatus::writing) {
        inputFinished = true;
        PlatformError error;
        if (finish(error)) {
            status_ = AVAssetWriterStatus::completed;
        } else {
            fail(errorObject(std::move(error)));
        }
    }
    // Runs whatever state the call found, on the calling thread; the outcome is read from
    // status().
    if (completion) completion();
}

void AVAssetWriter::cancelWriting() {
    if (status_ != AVAssetWriterStatus::writing) return;
    cancel();
    status_ = AVAssetWriterStatus::cancelled;
}

void AVAssetWriter::fail(std::optional<PlatformError> error) {
    // Unknown is accepted because startWriting can fail before the status becomes writing, so
    // cancel() may run when openFile failed or was never called. Completed, cancelled and failed
    // are final, which keeps the first error.
    if (status_ == AVAssetWriterStatus::writing || status_ == AVAssetWriterStatus::unknown) {
        cancel();
        status_ = AVAssetWriterStatus::failed;
        error_ = std::move(error);
    }
}

} // namespace vopra

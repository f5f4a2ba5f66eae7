#include "Platform/Facade/FacadeAudioEngine.h"

#include "AudioTypes.h"
#include "Output.h"

namespace vopra {

FacadeAudioEngine::FacadeAudioEngine(std::shared_ptr<DeviceDirectory> directory,
                                     std::shared_ptr<InputStreams> streams)
    : directory(std::move(directory)), streams(std::move(streams)) {}

FacadeAudioEngine::~FacadeAudioEngine() {
    stop();
}

// Takes mutex itself, so callers call it before locking. The result points into the snapshot,
// which they must keep alive. A chosen device that has vanished gives null, with no fall back to
// the default input.
const DeviceInfo* FacadeAudioEngine::chosenSource(const DeviceSnapshot& snapshot) const {
    std::optional<AudioObjectID> chosen;
    {
        std::lock_guard guard(mutex);
        chosen = device;
    }
    if (!chosen) return snapshot.defaultInput();
    const auto* found = snapshot.find(*chosen);
    return found && found->isSource && !found->isMonitor ? found : nullptr;
}

AVAudioFormat FacadeAudioEngine::outputFormatForBus(AVAudioNodeBus) {
    AVAudioFormat format{AVAudioCommonFormat::pcmFormatFloat32, 0, 0, false};
    const auto snapshot = directory->current();
    const auto* source = snapshot ? chosenSource(*snapshot) : nullptr;
    if (!source) return format;
    std::lock_guard guard(mutex);
    format.sampleRate = streamFormat ? streamFormat->mSampleRate : double(source->rate);
    format.channelCount =
        streamFormat && streamFormat->mChannelsPerFrame ? streamFormat->mChannelsPerFrame : source->channels;
    return format;
}

void FacadeAudioEngine::installTapOnBus(AVAudioNodeBus, uint32_t size, std::optional<AVAudioFormat>,
                                        AVAudioNodeTapBlock block) {
    {
        std::lock_guard guard(mutex);
        bufferSize = size;
    }
    std::lock_guard guard(tapMutex);
    tap = std::move(block);
    hasTap.store(bool(tap), std::memory_order_release);
}

void FacadeAudioEngine::removeTapOnBus(AVAudioNodeBus) {
    std::lock_guard guard(tapMutex);
    tap = nullptr;
    hasTap.store(false, std::memory_order_release);
}

OSStatus FacadeAudioEngine::getProperty(AudioUnitPropertyID id, AudioUnitScope scope,
                                        AudioUnitElement element, Value& outValue) {
    const bool currentDevice =
        id == kAudioOutputUnitProperty_CurrentDevice && scope == kAudioUnitScope_Global && element == 0;
    const bool format =
        id == kAudioUnitProperty_StreamFormat && scope == kAudioUnitScope_Output && element == 1;
    if (!currentDevice && !format) return kAudioUnitErr_InvalidProperty;
    if (format) {
        std::lock_guard guard(mutex);
        if (streamFormat) {
            outValue = *streamFormat;
            return noErr;
        }
    }
    const auto snapshot = directory->current();
    if (!snapshot) return kAudioHardwareNotRunningError;
    const auto* source = chosenSource(*snapshot);
    if (currentDevice) {
        outValue = source ? source->id : AudioObjectID(0);
        return noErr;
    }
    if (!source) return kAudioUnitErr_FormatNotSupported;
    outValue =
        AVAudioFormat{AVAudioCommonFormat::pcmFormatFloat32, double(source->rate), source->channels, false}
            .streamDescription();
    return noErr;
}

OSStatus FacadeAudioEngine::setProperty(AudioUnitPropertyID id, AudioUnitScope scope,
                                        AudioUnitElement element, const Value& value) {
    if (id == kAudioOutputUnitProperty_CurrentDevice && scope == kAudioUnitScope_Global && element == 0) {
        const auto* requested = std::get_if<AudioObjectID>(&value);
        if (!requested) return kAudioUnitErr_InvalidPropertyValue;
        const auto snapshot = directory->current();
        if (!snapshot) return kAudioHardwareNotRunningError;
        const auto* found = snapshot->find(*requested);
        if (!found || !found->isSource || found->isMonitor) return kAudioUnitErr_InvalidPropertyValue;
        std::lock_guard guard(mutex);
        device = *requested;
        return noErr;
    }
    if (id == kAudioUnitProperty_StreamFormat && scope == kAudioUnitScope_Output && element == 1) {
        const auto* asbd = std::get_if<AudioStreamBasicDescription>(&value);
        if (!asbd || asbd->mFormatID != kAudioFormatLinearPCM || !(asbd->mSampleRate > 0) ||
            !(asbd->mFormatFlags & kAudioFormatFlagIsFloat) ||
            asbd->mSampleRate > double(streams->maximumRate())) {
            return kAudioUnitErr_FormatNotSupported;
        }
        std::lock_guard guard(mutex);
        streamFormat = *asbd;
        return noErr;
    }
    return kAudioUnitErr_InvalidProperty;
}

// On the stream's thread: the block, de-interleaved into the buffer made at start (made again only when a
// block does not fit it, which a stream of fixed blocks never does).
void FacadeAudioEngine::deliver(const InputBlock& block) {
    std::unique_lock guard(tapMutex, std::try_to_lock);
    if (!guard.owns_lock()) {
        missedBlocks.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (tap && block.channels > 0) {
        if (!buffer || block.frames > buffer->frameCapacity() ||
            buffer->format().channelCount != block.channels) {
            buffer = AVAudioPCMBuffer::make(
                AVAudioFormat{AVAudioCommonFormat::pcmFormatFloat32, rate, block.channels, false},
                std::max<uint32_t>(block.frames, 1));
        }
        if (buffer) {
            buffer->setFrameLength(block.frames);
            float* const* channels = buffer->floatChannelData();
            for (uint32_t f = 0; f < block.frames; ++f) {
                for (uint32_t c = 0; c < block.channels; ++c)
                    channels[c][f] = block.samples[size_t(f) * block.channels + c];
            }
            tap(*buffer, AVAudioTime{block.hostTime, block.hostTime != 0, sampleTime, true, rate});
        }
    }
    sampleTime += block.frames;
}

void FacadeAudioEngine::start() {
    {
        std::lock_guard guard(mutex);
        if (stream) return;
    }
    const auto snapshot = directory->current();
    const auto* source = snapshot ? chosenSource(*snapshot) : nullptr;
    InputStreamFormat format;
    uint32_t frames = 0;
    {
        std::lock_guard guard(mutex);
        format.rate = streamFormat ? uint32_t(streamFormat->mSampleRate) : (source ? source->rate : 0);
        format.channels = streamFormat && streamFormat->mChannelsPerFrame ? streamFormat->mChannelsPerFrame
                                                                          : (source ? source->channels : 0);
        frames = bufferSize > 0 ? bufferSize : std::max<uint32_t>(format.rate / 50, 1);
    }
    {
        std::lock_guard guard(tapMutex);
        rate = format.rate;
        buffer = format.channels
                     ? AVAudioPCMBuffer::make(AVAudioFormat{AVAudioCommonFormat::pcmFormatFloat32,
                                                            double(format.rate), format.channels, false},
                                              frames)
                     : nullptr;
    }
    // Opening waits on the server: no lock of ours is held.
    auto opened = streams->open(source ? source->name : std::string(), format, frames,
                                [this](const InputBlock& block) { deliver(block); });
    if (!opened) throw AudioError::engineStartFailed(opened.error().message);
    std::lock_guard guard(mutex);
    stream = std::move(*opened);
}

void FacadeAudioEngine::stop() {
    std::unique_ptr<InputStream> running;
    {
        std::lock_guard guard(mutex);
        std::swap(running, stream);
    }
    if (running) running->stop();
    if (const uint64_t missed = missedBlocks.exchange(0, std::memory_order_relaxed)) {
        printErr("[AudioEngine] " + std::to_string(missed) +
                 " input block(s) left out while the tap was changing");
    }
}

void FacadeAudioEngine::reset() {
    std::lock_guard guard(tapMutex);
    // start() does not reset the sample time, so without this call it continues across a stop and
    // restart.
    sampleTime = 0;
}

uint32_t FacadeAudioEngine::tapBufferSize() const {
    std::lock_guard guard(mutex);
    return bufferSize;
}

std::optional<AudioObjectID> FacadeAudioEngine::chosenDevice() const {
    std::lock_guard guard(mutex);
    return device;
}

std::optional<AudioStreamBasicDescription> FacadeAudioEngine::chosenFormat() const {
    std::lock_guard guard(mutex);
    return streamFormat;
}

bool FacadeAudioEngine::isRunning() const {
    std::lock_guard guard(mutex);
    return stream && stream->isRunning();
}

} // namespace vopra

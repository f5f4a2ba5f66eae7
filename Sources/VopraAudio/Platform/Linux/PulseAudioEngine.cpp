/*
 * Records from a sound server source and hands the tap fixed-size, de-interleaved float buffers.
 * Property calls store the device and format under the mutex; start() copies them into the fields
 * guarded by the loop lock and opens a record stream, and streamRead then cuts the arriving
 * samples into tap buffers. A new device, format or buffer size therefore takes effect at the next
 * start(), while the tap itself can be swapped during recording. No method here holds both locks
 * at once.
 */
#include "Platform/Linux/PulseAudioEngine.h"

#include "AudioTypes.h"


namespace vopra {

// The connection is read through this->directory because the parameter has been moved from by
// then; this relies on directory being declared before connection.
PulseAudioEngine::PulseAudioEngine(std::shared_ptr<PulseDeviceDirectory> directory)
    : directory(std::move(directory)), connection(this->directory->connection()) {}

PulseAudioEngine::~PulseAudioEngine() { stop(); }

// Takes the mutex itself, so callers must not hold it. The result points into the snapshot and is
// valid only while the caller keeps that snapshot.
const PulseDevice* PulseAudioEngine::chosenSource(const PulseSnapshot& snapshot) const {
    std::optional<AudioObjectID> chosen;
    {
        std::lock_guard guard(mutex);
        chosen = device;
    }
    if (!chosen) return snapshot.defaultInput();
    const auto* found = snapshot.find(*chosen);
    // A chosen device that has vanished gives null, not the default input, so start() fails
    // instead of recording from another microphone.
    return found && found->isSource && !found->isMonitor ? found : nullptr;
}

AVAudioFormat PulseAudioEngine::outputFormatForBus(AVAudioNodeBus) {
    AVAudioFormat format{AVAudioCommonFormat::pcmFormatFloat32, 0, 0, false};
    const auto snapshot = directory->current();
    const auto* source = snapshot ? chosenSource(*snapshot) : nullptr;
    // With no server or no source, the format keeps rate 0 and 0 channels, which tells the caller
    // there is no input.
    if (!source) return format;
    std::lock_guard guard(mutex);
    format.sampleRate = streamFormat ? streamFormat->mSampleRate : double(source->rate);
    format.channelCount = streamFormat && streamFormat->mChannelsPerFrame ? streamFormat->mChannelsPerFrame : source->channels;
    return format;
}

void PulseAudioEngine::installTapOnBus(AVAudioNodeBus, uint32_t size, std::optional<AVAudioFormat>,
                                       AVAudioNodeTapBlock block) {
    PulseConnection::Lock lock(connection);
    // streamRead runs under the same loop lock, so a buffer is delivered wholly to the old tap or
    // wholly to the new one.
    tap = std::move(block);
    // Read only by start(), so a running stream keeps its old buffer length. It also survives
    // removeTapOnBus.
    bufferSize = size;
}

void PulseAudioEngine::removeTapOnBus(AVAudioNodeBus) {
    PulseConnection::Lock lock(connection);
    tap = nullptr;
}

OSStatus PulseAudioEngine::getProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                                       Value& outValue) {
    const bool currentDevice = id == kAudioOutputUnitProperty_CurrentDevice && scope == kAudioUnitScope_Global && element == 0;
    const bool format = id == kAudioUnitProperty_StreamFormat && scope == kAudioUnitScope_Output && element == 1;
    if (!currentDevice && !format) return kAudioUnitErr_InvalidProperty;
    if (format) {
        std::lock_guard guard(mutex);
        // A format that was set is answered before the server is asked, so it can be read even
        // while the server is away.
        if (streamFormat) {
            outValue = *streamFormat;
            return noErr;
        }
    }
    const auto snapshot = directory->current();
    if (!snapshot) return kAudioHardwareNotRunningError;
    const auto* source = chosenSource(*snapshot);
    if (currentDevice) {
        // No usable source is reported as device 0 with noErr, whereas the format query below
        // treats it as an error.
        outValue = source ? source->id : AudioObjectID(0);
        return noErr;
    }
    if (!source) return kAudioUnitErr_FormatNotSupported;
    outValue = AVAudioFormat{AVAudioCommonFormat::pcmFormatFloat32, double(source->rate), source->channels, false}
                   .streamDescription();
    return noErr;
}

OSStatus PulseAudioEngine::setProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                                       const Value& value) {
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
        // Writing the rate test as a negated comparison also rejects NaN, which would pass a plain
        // "<= 0" check. A channel count of 0 is accepted and later means the source's own count.
        if (!asbd || asbd->mFormatID != kAudioFormatLinearPCM || !(asbd->mSampleRate > 0) ||
            !(asbd->mFormatFlags & kAudioFormatFlagIsFloat) || asbd->mSampleRate > double(PA_RATE_MAX)) {
            return kAudioUnitErr_FormatNotSupported;
        }
        std::lock_guard guard(mutex);
        streamFormat = *asbd;
        return noErr;
    }
    return kAudioUnitErr_InvalidProperty;
}

void PulseAudioEngine::streamRead(pa_stream* stream, size_t, void* userdata) {
    auto* self = static_cast<PulseAudioEngine*>(userdata);
    appendReadableSamples(stream, self->pending);
    // Counted in samples, not frames: 960 stereo frames make a chunk of 1920. With 5000 samples
    // pending, two chunks go out, offset ends at 3840 and 1160 samples wait for the next read.
    const size_t chunk = size_t(self->framesPerBuffer) * self->channels;
    size_t offset = 0;
    while (self->pending.size() - offset >= chunk) {
        if (self->tap) {
            const auto format = AVAudioFormat{AVAudioCommonFormat::pcmFormatFloat32, double(self->rate), self->channels, false};
            auto buffer = AVAudioPCMBuffer::make(format, self->framesPerBuffer);
            buffer->setFrameLength(self->framesPerBuffer);
            for (uint32_t f = 0; f < self->framesPerBuffer; ++f) {
                for (uint32_t c = 0; c < self->channels; ++c) {
                    // Interleaved to planar: in stereo, frame 3 of channel 1 is read from offset +
                    // 3 * 2 + 1.
                    buffer->floatChannelData()[c][f] = self->pending[offset + size_t(f) * self->channels + c];
                }
            }
            // The host time is taken at delivery, so chunks cut from one read have nearly equal
            // host times; sampleTime is what spaces them exactly.
            const AVAudioTime when{monotonicNanoseconds(), true, self->sampleTime, true, double(self->rate)};
            self->tap(*buffer, when);
        }
        // Advances without a tap as well, so audio dropped meanwhile still counts in the sample
        // times of later buffers.
        self->sampleTime += self->framesPerBuffer;
        offset += chunk;
    }
    self->pending.erase(self->pending.begin(), self->pending.begin() + long(offset));
}

void PulseAudioEngine::start() {
    {
        PulseConnection::Lock lock(connection);
        // A stream that has failed still counts as present here, so stop() must come before
        // start() can open a new one.
        if (stream) return;
    }
    const auto snapshot = directory->current();
    if (!snapshot) throw AudioError::engineStartFailed(connection.lastError());
    const auto* source = chosenSource(*snapshot);
    if (!source) throw AudioError::engineStartFailed(pa_strerror(PA_ERR_NOENTITY));
    std::optional<AudioStreamBasicDescription> format;
    {
        std::lock_guard guard(mutex);
        format = streamFormat;
    }
    pa_sample_spec spec;
    uint32_t fragmentBytes;
    {
        PulseConnection::Lock lock(connection);
        // These fields are filled before the stream is opened because streamRead may run before
        // openRecordStream's result is stored below.
        rate = format ? uint32_t(format->mSampleRate) : source->rate;
        channels = format && format->mChannelsPerFrame ? format->mChannelsPerFrame : source->channels;
        // Without a requested size, buffers last 20 ms: 48000 / 50 = 960 frames. The minimum of 1
        // matters because a chunk of 0 samples would keep streamRead's loop from ending.
        framesPerBuffer = bufferSize > 0 ? bufferSize : std::max<uint32_t>(rate / 50, 1);
        spec = pa_sample_spec{PA_SAMPLE_FLOAT32LE, rate, uint8_t(std::min<uint32_t>(channels, 255))};
        fragmentBytes = uint32_t(size_t(framesPerBuffer) * channels * sizeof(float));
        // Leftovers from an earlier run may have another rate or channel count. sampleTime is
        // kept, so it runs on across stop() and start() until reset().
        pending.clear();
    }
    // The stream stays on its source: following device changes is the capture's decision.
    std::string error;
    pa_stream* created = connection.openRecordStream("Microphone", spec, source->name, fragmentBytes,
                                                      pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE),
                                                      &PulseAudioEngine::streamRead, this, error);
    if (!created) throw AudioError::engineStartFailed(error);
    PulseConnection::Lock lock(connection);
    stream = created;
}

void PulseAudioEngine::stop() {
    pa_stream* running = nullptr;
    {
        PulseConnection::Lock lock(connection);
        // Taking the pointer out under the lock means that, of two concurrent stops, only one gets
        // the stream to close.
        std::swap(running, stream);
    }
    connection.closeStream(running);
}

void PulseAudioEngine::reset() {
    PulseConnection::Lock lock(connection);
    pending.clear();
    sampleTime = 0;
}

bool PulseAudioEngine::isRunning() const {
    PulseConnection::Lock lock(connection);
    return stream && pa_stream_get_state(stream) == PA_STREAM_READY;
}

} // namespace vopra

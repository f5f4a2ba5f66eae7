/*
 * Plays the part of an input engine whose audio comes from the test: deliver wraps given samples
 * in a buffer and calls the installed tap on the caller's thread. Formats and the default device
 * are worked out from the simulated hardware unless the script or a set property overrides them.
 * The script lives in the owner, which has to outlive its engines, and is shared by them. In an
 * engine, tapMutex is taken before mutex and held through a tap callback, while mutex guards short
 * reads and writes and is released before the hardware or the owner is asked.
 */
#include "Platform/Simulated/SimulatedAudioEngine.h"

#include "AudioTypes.h"

namespace vopra {

SimulatedAudioEngines::SimulatedAudioEngines(std::shared_ptr<SimulatedAudioHardware> hardware)
    : hardware(std::move(hardware)) {}

std::shared_ptr<AVAudioEngine> SimulatedAudioEngines::make() {
    auto engine = std::make_shared<SimulatedAudioEngine>(*this, hardware);
    std::lock_guard guard(mutex);
    created.push_back(engine);
    return engine;
}

std::vector<std::shared_ptr<SimulatedAudioEngine>> SimulatedAudioEngines::engines() const {
    std::lock_guard guard(mutex);
    return created;
}

std::shared_ptr<SimulatedAudioEngine> SimulatedAudioEngines::latest() const {
    std::lock_guard guard(mutex);
    return created.empty() ? nullptr : created.back();
}

// The count has three cases: 0 lets starts succeed, a positive count is used up one start at a
// time, and a negative one never runs out. With 2, the next two starts throw and the third
// succeeds; with -1, they throw until the script is changed. The count is shared by the engines of
// this owner.
void SimulatedAudioEngines::failStarts(int count, std::string message) {
    std::lock_guard guard(mutex);
    script.failingStarts = count;
    script.failureMessage = std::move(message);
}

void SimulatedAudioEngines::setOutputFormat(std::optional<AVAudioFormat> format) {
    std::lock_guard guard(mutex);
    script.outputFormat = format;
}

void SimulatedAudioEngines::failAudioUnitProperty(AudioUnitPropertyID id, OSStatus status) {
    std::lock_guard guard(mutex);
    if (status == noErr) {
        script.failedUnitProperties.erase(id);
    } else {
        script.failedUnitProperties[id] = status;
    }
}

void SimulatedAudioEngines::setHasAudioUnit(bool hasUnit) {
    std::lock_guard guard(mutex);
    script.hasAudioUnit = hasUnit;
}

SimulatedAudioEngine::SimulatedAudioEngine(SimulatedAudioEngines& owner, std::shared_ptr<SimulatedAudioHardware> hardware)
    : owner(owner), hardware(std::move(hardware)) {}

// Falls back to the system's default input when no device was set, so a change of default shows up
// on the next call. Returns 0 when the default can't be read or there is none.
AudioObjectID SimulatedAudioEngine::deviceInUse() const {
    std::optional<AudioObjectID> chosen;
    {
        std::lock_guard guard(mutex);
        chosen = device;
    }
    if (chosen) return *chosen;
    AudioPropertyValue value;
    const AudioObjectPropertyAddress address{kAudioHardwarePropertyDefaultInputDevice};
    if (hardware->getPropertyData(kAudioObjectSystemObject, address, value) != noErr) return 0;
    return std::get<uint32_t>(value);
}

// Joins two sources: the rate comes from the device's property, the channel count from the
// hardware's device snapshot. An object that has a rate but isn't in the snapshot therefore gives
// nullopt.
std::optional<AudioStreamBasicDescription> SimulatedAudioEngine::deviceFormat() const {
    const AudioObjectID id = deviceInUse();
    if (id == 0) return std::nullopt;
    AudioPropertyValue rate;
    if (hardware->getPropertyData(id, {kAudioDevicePropertyNominalSampleRate}, rate) != noErr) return std::nullopt;
    const auto snapshot = hardware->devices()->current();
    const auto* device = snapshot->find(id);
    if (!device) return std::nullopt;
    const auto format = AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, std::get<double>(rate),
                                            device->channels, false);
    if (!format) return std::nullopt;
    return format->streamDescription();
}

vopra::AudioUnit* SimulatedAudioEngine::audioUnit() {
    std::lock_guard guard(owner.mutex);
    return owner.script.hasAudioUnit ? static_cast<vopra::AudioUnit*>(this) : nullptr;
}

// Looks in order at the scripted format, the stream format set through setProperty, and the device
// in use. From the last two it takes just the rate and channel count and reports them as 32-bit
// float. With no source left it returns a format with rate 0 and 0 channels, so callers can test
// for a missing input.
AVAudioFormat SimulatedAudioEngine::outputFormatForBus(AVAudioNodeBus) {
    {
        std::lock_guard guard(owner.mutex);
        if (owner.script.outputFormat) return *owner.script.outputFormat;
    }
    std::optional<AudioStreamBasicDescription> asbd;
    {
        std::lock_guard guard(mutex);
        asbd = streamFormat;
    }
    if (!asbd) asbd = deviceFormat();
    if (!asbd) return AVAudioFormat{AVAudioCommonFormat::pcmFormatFloat32, 0, 0, false};
    return AVAudioFormat{AVAudioCommonFormat::pcmFormatFloat32, asbd->mSampleRate, asbd->mChannelsPerFrame, false};
}

void SimulatedAudioEngine::installTapOnBus(AVAudioNodeBus, uint32_t size, std::optional<AVAudioFormat>,
                                           AVAudioNodeTapBlock block) {
    // Waits for a delivery in progress, so the old block is not running when the new one takes its
    // place. The requested size is kept for tapBufferSize, and deliver does not cut buffers to it.
    std::lock_guard taps(tapMutex);
    std::lock_guard guard(mutex);
    tap = std::move(block);
    bufferSize = size;
    callLog.push_back("installTap");
}

void SimulatedAudioEngine::removeTapOnBus(AVAudioNodeBus) {
    std::lock_guard taps(tapMutex);
    std::lock_guard guard(mutex);
    tap = nullptr;
    callLog.push_back("removeTap");
}

OSStatus SimulatedAudioEngine::getProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                                           Value& outValue) {
    {
        std::lock_guard guard(owner.mutex);
        // Failures are looked up by property id alone, before scope and element are checked, and
        // the same entry fails both reads and writes.
        if (auto failed = owner.script.failedUnitProperties.find(id); failed != owner.script.failedUnitProperties.end()) {
            return failed->second;
        }
    }
    if (id == kAudioOutputUnitProperty_CurrentDevice && scope == kAudioUnitScope_Global && element == 0) {
        outValue = deviceInUse();
        return noErr;
    }
    if (id == kAudioUnitProperty_StreamFormat && scope == kAudioUnitScope_Output && element == 1) {
        std::optional<AudioStreamBasicDescription> asbd;
        {
            std::lock_guard guard(mutex);
            asbd = streamFormat;
        }
        if (!asbd) asbd = deviceFormat();
        if (!asbd) return kAudioUnitErr_FormatNotSupported;
        outValue = *asbd;
        return noErr;
    }
    return kAudioUnitErr_InvalidProperty;
}

OSStatus SimulatedAudioEngine::setProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                                           const Value& value) {
    {
        std::lock_guard guard(owner.mutex);
        if (auto failed = owner.script.failedUnitProperties.find(id); failed != owner.script.failedUnitProperties.end()) {
            return failed->second;
        }
    }
    if (id == kAudioOutputUnitProperty_CurrentDevice && scope == kAudioUnitScope_Global && element == 0) {
        const auto* requested = std::get_if<AudioObjectID>(&value);
        AudioPropertyValue ignored;
        // Reading the nominal rate serves as the test that the device exists. A refused id leaves
        // the earlier choice in place, and an accepted one does not clear a stream format set
        // before.
        if (!requested || hardware->getPropertyData(*requested, {kAudioDevicePropertyNominalSampleRate}, ignored) != noErr) {
            return kAudioUnitErr_InvalidPropertyValue;
        }
        std::lock_guard guard(mutex);
        device = *requested;
        return noErr;
    }
    if (id == kAudioUnitProperty_StreamFormat && scope == kAudioUnitScope_Output && element == 1) {
        const auto* asbd = std::get_if<AudioStreamBasicDescription>(&value);
        // Written as a negated comparison so that a NaN rate is refused along with zero and
        // negative ones.
        if (!asbd || asbd->mFormatID != kAudioFormatLinearPCM || !(asbd->mSampleRate > 0)) {
            return kAudioUnitErr_FormatNotSupported;
        }
        std::lock_guard guard(mutex);
        streamFormat = *asbd;
        return noErr;
    }
    return kAudioUnitErr_InvalidProperty;
}

void SimulatedAudioEngine::prepare() {
    std::lock_guard guard(mutex);
    callLog.push_back("prepare");
}

void SimulatedAudioEngine::start() {
    std::optional<std::string> failure;
    {
        std::lock_guard guard(owner.mutex);
        auto& script = owner.script;
        if (script.failingStarts != 0) {
            if (script.failingStarts > 0) --script.failingStarts;
            failure = script.failureMessage;
        }
    }
    std::lock_guard guard(mutex);
    // Logged before the throw, so calls() shows failed attempts too. A failure leaves running as
    // it was.
    callLog.push_back("start");
    if (failure) throw AudioError::engineStartFailed(*failure);
    running = true;
}

void SimulatedAudioEngine::stop() {
    // Once stop has the lock no tap callback is in progress, and later deliveries are refused
    // until the next start. A tap block must not call stop, installTapOnBus or removeTapOnBus on
    // its own engine, because deliver already holds this lock. The tap itself stays installed.
    std::lock_guard taps(tapMutex);
    std::lock_guard guard(mutex);
    callLog.push_back("stop");
    running = false;
}

void SimulatedAudioEngine::reset() {
    std::lock_guard guard(mutex);
    callLog.push_back("reset");
    sampleTime = 0;
}

bool SimulatedAudioEngine::isRunning() const {
    std::lock_guard guard(mutex);
    return running;
}

bool SimulatedAudioEngine::deliver(const std::vector<std::vector<float>>& channels, uint64_t hostTime) {
    std::lock_guard taps(tapMutex);
    AVAudioNodeTapBlock block;
    {
        std::lock_guard guard(mutex);
        if (!running || !tap || channels.empty()) return false;
        // Copied so that the block can run without mutex held, which lets it call isRunning or
        // outputFormatForBus, both of which take that lock.
        block = tap;
    }
    AVAudioFormat format = outputFormatForBus(0);
    format.channelCount = uint32_t(channels.size());
    // The first channel sets the length. With channels of 480 and 300 samples the buffer has 480
    // frames and the second channel receives 300 samples; a longer channel is cut to 480. The
    // capacity is at least 1, so an empty first channel still gets a buffer, with frame length 0.
    const auto frames = uint32_t(channels[0].size());
    auto buffer = AVAudioPCMBuffer::make(format, std::max<uint32_t>(frames, 1));
    buffer->setFrameLength(frames);
    for (size_t c = 0; c < channels.size(); ++c) {
        std::copy(channels[c].begin(), channels[c].begin() + std::min<size_t>(frames, channels[c].size()),
                  buffer->floatChannelData()[c]);
    }
    // The stamp is the position of the buffer's first frame, taken before the count moves on:
    // three deliveries of 480 frames are stamped 0, 480 and 960. Stopping does not restart the
    // count, reset does. A host time of 0 is passed on as not valid.
    AVAudioTime when{hostTime, hostTime != 0, sampleTime, true, format.sampleRate};
    sampleTime += frames;
    block(*buffer, when);
    return true;
}

bool SimulatedAudioEngine::tapInstalled() const {
    std::lock_guard guard(mutex);
    return bool(tap);
}

uint32_t SimulatedAudioEngine::tapBufferSize() const {
    std::lock_guard guard(mutex);
    return bufferSize;
}

std::vector<std::string> SimulatedAudioEngine::calls() const {
    std::lock_guard guard(mutex);
    return callLog;
}

std::optional<AudioObjectID> SimulatedAudioEngine::currentDevice() const {
    std::lock_guard guard(mutex);
    return device;
}

std::optional<AudioStreamBasicDescription> SimulatedAudioEngine::streamFormatSet() const {
    std::lock_guard guard(mutex);
    return streamFormat;
}

} // namespace vopra

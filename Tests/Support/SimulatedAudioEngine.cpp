#include "Support/SimulatedAudioEngine.h"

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

SimulatedAudioEngine::SimulatedAudioEngine(SimulatedAudioEngines& owner,
                                           std::shared_ptr<SimulatedAudioHardware> hardware)
    : owner(owner), engine(hardware->devices(), streams) {}

OSStatus SimulatedAudioEngine::forced(AudioUnitPropertyID id) const {
    std::lock_guard guard(owner.mutex);
    auto failed = owner.script.failedUnitProperties.find(id);
    return failed == owner.script.failedUnitProperties.end() ? noErr : failed->second;
}

vopra::AudioUnit* SimulatedAudioEngine::audioUnit() {
    std::lock_guard guard(owner.mutex);
    return owner.script.hasAudioUnit ? static_cast<vopra::AudioUnit*>(this) : nullptr;
}

AVAudioFormat SimulatedAudioEngine::outputFormatForBus(AVAudioNodeBus bus) {
    {
        std::lock_guard guard(owner.mutex);
        if (owner.script.outputFormat) return *owner.script.outputFormat;
    }
    return engine.inputNode().outputFormatForBus(bus);
}

void SimulatedAudioEngine::installTapOnBus(AVAudioNodeBus bus, uint32_t size,
                                           std::optional<AVAudioFormat> format, AVAudioNodeTapBlock block) {
    engine.inputNode().installTapOnBus(bus, size, format, std::move(block));
    std::lock_guard guard(mutex);
    callLog.push_back("installTap");
}

void SimulatedAudioEngine::removeTapOnBus(AVAudioNodeBus bus) {
    engine.inputNode().removeTapOnBus(bus);
    std::lock_guard guard(mutex);
    callLog.push_back("removeTap");
}

OSStatus SimulatedAudioEngine::getProperty(AudioUnitPropertyID id, AudioUnitScope scope,
                                           AudioUnitElement element, Value& outValue) {
    if (OSStatus status = forced(id)) return status;
    return engine.inputNode().audioUnit()->getProperty(id, scope, element, outValue);
}

OSStatus SimulatedAudioEngine::setProperty(AudioUnitPropertyID id, AudioUnitScope scope,
                                           AudioUnitElement element, const Value& value) {
    if (OSStatus status = forced(id)) return status;
    return engine.inputNode().audioUnit()->setProperty(id, scope, element, value);
}

void SimulatedAudioEngine::prepare() {
    engine.prepare();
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
    {
        std::lock_guard guard(mutex);
        callLog.push_back("start");
    }
    if (failure) throw AudioError::engineStartFailed(*failure);
    engine.start();
}

void SimulatedAudioEngine::stop() {
    engine.stop(); // a block being delivered finishes first
    std::lock_guard guard(mutex);
    callLog.push_back("stop");
}

void SimulatedAudioEngine::reset() {
    engine.reset();
    std::lock_guard guard(mutex);
    callLog.push_back("reset");
}

bool SimulatedAudioEngine::isRunning() const {
    return engine.isRunning();
}

bool SimulatedAudioEngine::deliver(const std::vector<std::vector<float>>& channels, uint64_t hostTime) {
    if (!engine.tapInstalled() || channels.empty()) return false;
    const auto frames = uint32_t(channels[0].size());
    const auto count = uint32_t(channels.size());
    std::vector<float> interleaved(size_t(frames) * count, 0.0f);
    for (uint32_t c = 0; c < count; ++c) {
        for (uint32_t f = 0; f < frames && f < channels[c].size(); ++f)
            interleaved[size_t(f) * count + c] = channels[c][f];
    }
    return streams->deliver(InputBlock{interleaved.data(), frames, count, hostTime});
}

bool SimulatedAudioEngine::tapInstalled() const {
    return engine.tapInstalled();
}

uint32_t SimulatedAudioEngine::tapBufferSize() const {
    return engine.tapBufferSize();
}

std::vector<std::string> SimulatedAudioEngine::calls() const {
    std::lock_guard guard(mutex);
    return callLog;
}

std::optional<AudioObjectID> SimulatedAudioEngine::currentDevice() const {
    return engine.chosenDevice();
}

std::optional<AudioStreamBasicDescription> SimulatedAudioEngine::streamFormatSet() const {
    return engine.chosenFormat();
}

} // namespace vopra

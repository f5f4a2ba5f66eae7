// What a Platform member left as it is stands for: no sound server, no desktop.
#include "AudioTypes.h"
#include "Platform/Facade/FacadeAccessibility.h"
#include "Platform/Facade/FacadePrivacy.h"
#include "Platform/Platform.h"

namespace vopra {

namespace {

// Fails each operation with the same status and never writes an out parameter, so a caller has to
// check the status before it uses an id or a value.
class AbsentAudioHardware final : public AudioHardware {
public:
    OSStatus getPropertyDataSize(AudioObjectID, const AudioObjectPropertyAddress&, uint32_t&) override {
        return kAudioHardwareNotRunningError;
    }
    OSStatus getPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, AudioPropertyValue&) override {
        return kAudioHardwareNotRunningError;
    }
    OSStatus addPropertyListener(AudioObjectID, const AudioObjectPropertyAddress&,
                                 AudioObjectPropertyListenerBlock) override {
        return kAudioHardwareNotRunningError;
    }
    OSStatus removePropertyListener(AudioObjectID, const AudioObjectPropertyAddress&,
                                    const AudioObjectPropertyListenerBlock&) override {
        return kAudioHardwareNotRunningError;
    }
    // Agrees with createProcessTap, which always fails here, so a caller that asks first can skip
    // the tap path.
    bool processTapsAvailable() override { return false; }
    OSStatus createProcessTap(const CATapDescription&, AudioObjectID&) override {
        return kAudioHardwareNotRunningError;
    }
    OSStatus destroyProcessTap(AudioObjectID) override { return kAudioHardwareNotRunningError; }
    OSStatus createAggregateDevice(const AggregateDeviceDescription&, AudioObjectID&) override {
        return kAudioHardwareNotRunningError;
    }
    OSStatus destroyAggregateDevice(AudioObjectID) override { return kAudioHardwareNotRunningError; }
    OSStatus createIOProcID(AudioObjectID, AudioDeviceIOProc, void*, AudioDeviceIOProcID&) override {
        return kAudioHardwareNotRunningError;
    }
    OSStatus destroyIOProcID(AudioObjectID, AudioDeviceIOProcID) override {
        return kAudioHardwareNotRunningError;
    }
    OSStatus deviceStart(AudioObjectID, AudioDeviceIOProcID) override {
        return kAudioHardwareNotRunningError;
    }
    OSStatus deviceStop(AudioObjectID, AudioDeviceIOProcID) override { return kAudioHardwareNotRunningError; }
};

// Has no audio unit, so callers must handle the null before reading a device or format from it. An
// installed tap block is dropped at once and never runs.
class AbsentInputNode final : public AVAudioInputNode {
public:
    AudioUnit* audioUnit() override { return nullptr; }
    AVAudioFormat outputFormatForBus(AVAudioNodeBus) override { return {}; }
    void installTapOnBus(AVAudioNodeBus, uint32_t, std::optional<AVAudioFormat>,
                         AVAudioNodeTapBlock) override {}
    void removeTapOnBus(AVAudioNodeBus) override {}
};

// Only start reports the absence. The other operations do nothing, so setup before a start and
// teardown after a failed one pass without error.
class AbsentAudioEngine final : public AVAudioEngine {
public:
    AVAudioInputNode& inputNode() override { return node; }
    void prepare() override {}
    // Throws on each call, which is why isRunning can be a constant false.
    void start() override { throw AudioError::engineStartFailed("no audio provider"); }
    void stop() override {}
    void reset() override {}
    bool isRunning() const override { return false; }

private:
    // Held by value, so the reference from inputNode is valid as long as the engine is.
    AbsentInputNode node;
};

} // namespace

std::shared_ptr<AudioHardware> makeAbsentAudioHardware() {
    return std::make_shared<AbsentAudioHardware>();
}

// Making an engine succeeds, and each call of the factory gives a new one; the failure comes
// later, from start.
AudioEngineFactory absentAudioEngines() {
    return [] { return std::make_shared<AbsentAudioEngine>(); };
}

// Unlike the engine factory, this one fails when a writer is requested, so callers never get a
// null writer to test for.
AssetWriterFactory absentAssetWriters() {
    // The return type must be spelled out: the body only throws, so it would otherwise be deduced
    // as void.
    return [](const std::string&, const std::string&) -> std::shared_ptr<AVAssetWriter> {
        throw PlatformErrorException(
            PlatformError{"AVFoundationErrorDomain", -11800, "The operation could not be completed", {}});
    };
}

// Reuses the ordinary facade class over a backend that stands for no access, instead of a separate
// absent class.
std::shared_ptr<Privacy> makeAbsentPrivacy() {
    return std::make_shared<FacadePrivacy>(std::make_shared<NoAccess>(), nullptr);
}

// Same pattern as makeAbsentPrivacy: only the tree behind the facade is swapped.
std::shared_ptr<Accessibility> makeAbsentAccessibility() {
    return std::make_shared<FacadeAccessibility>(std::make_shared<NoDesktopTree>());
}

} // namespace vopra

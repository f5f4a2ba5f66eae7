#include "Platform/Platform.h"

#include "AudioTypes.h"
#include "Platform/Facade/FacadeAccessibility.h"
#include "Platform/Facade/FacadePrivacy.h"
#include "WallClock.h"

#include <random>
#include <utility>

namespace vopra {

namespace {

// What stands in where there is no provider: no sound server.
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
    bool processTapsAvailable() override { return false; }
    OSStatus createProcessTap(const CATapDescription&, AudioObjectID&) override { return kAudioHardwareNotRunningError; }
    OSStatus destroyProcessTap(AudioObjectID) override { return kAudioHardwareNotRunningError; }
    OSStatus createAggregateDevice(const AggregateDeviceDescription&, AudioObjectID&) override {
        return kAudioHardwareNotRunningError;
    }
    OSStatus destroyAggregateDevice(AudioObjectID) override { return kAudioHardwareNotRunningError; }
    OSStatus createIOProcID(AudioObjectID, AudioDeviceIOProc, void*, AudioDeviceIOProcID&) override {
        return kAudioHardwareNotRunningError;
    }
    OSStatus destroyIOProcID(AudioObjectID, AudioDeviceIOProcID) override { return kAudioHardwareNotRunningError; }
    OSStatus deviceStart(AudioObjectID, AudioDeviceIOProcID) override { return kAudioHardwareNotRunningError; }
    OSStatus deviceStop(AudioObjectID, AudioDeviceIOProcID) override { return kAudioHardwareNotRunningError; }
};

class AbsentInputNode final : public AVAudioInputNode {
public:
    AudioUnit* audioUnit() override { return nullptr; }
    AVAudioFormat outputFormatForBus(AVAudioNodeBus) override { return {}; }
    void installTapOnBus(AVAudioNodeBus, uint32_t, std::optional<AVAudioFormat>, AVAudioNodeTapBlock) override {}
    void removeTapOnBus(AVAudioNodeBus) override {}
};

class AbsentAudioEngine final : public AVAudioEngine {
public:
    AVAudioInputNode& inputNode() override { return node; }
    void prepare() override {}
    void start() override { throw AudioError::engineStartFailed("no audio provider"); }
    void stop() override {}
    void reset() override {}
    bool isRunning() const override { return false; }

private:
    AbsentInputNode node;
};

class AbsentAccess final : public Access {
public:
    asio::awaitable<AccessState> state(CaptureKind) override { co_return AccessState::noServer; }
    std::shared_ptr<const DeviceSnapshot> devices() override { return nullptr; }
};

class SystemClock final : public Clock {
public:
    double now() override { return secondsSince1970(); }
    asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, duration);
        std::error_code ignored;
        auto token = asio::redirect_error(asio::use_awaitable, ignored);
        co_await timer.async_wait(token);
    }
};

} // namespace

std::shared_ptr<AudioHardware> makeAbsentAudioHardware() { return std::make_shared<AbsentAudioHardware>(); }

AudioEngineFactory absentAudioEngines() {
    return [] { return std::make_shared<AbsentAudioEngine>(); };
}

AssetWriterFactory absentAssetWriters() {
    return [](const std::string&, const std::string&) -> std::shared_ptr<AVAssetWriter> {
        throw PlatformErrorException(PlatformError{"AVFoundationErrorDomain", -11800,
                                                   "The operation could not be completed", {}});
    };
}

std::shared_ptr<Privacy> makeAbsentPrivacy() { return std::make_shared<FacadePrivacy>(std::make_shared<AbsentAccess>()); }

std::shared_ptr<Accessibility> makeAbsentAccessibility() {
    return std::make_shared<FacadeAccessibility>(std::make_shared<NoDesktopTree>());
}

std::shared_ptr<Clock> makeSystemClock() { return std::make_shared<SystemClock>(); }

// --- hardware functions --------------------------------------------------------------------------

uint32_t propertyDataSize(const AudioPropertyValue& value) {
    return std::visit(
        [](const auto& v) -> uint32_t {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) return uint32_t(sizeof(void*));
            else return uint32_t(sizeof(T));
        },
        value);
}

AudioObjectPropertyListenerBlock makeListenerBlock(AudioObjectPropertyListener listener) {
    return std::make_shared<const AudioObjectPropertyListener>(std::move(listener));
}

CATapDescription CATapDescription::initMonoGlobalTapButExcludeProcesses(std::vector<int32_t> excluded) {
    return CATapDescription{makeUUIDString(), true, true, std::move(excluded), false};
}

CATapDescription CATapDescription::initStereoGlobalTapButExcludeProcesses(std::vector<int32_t> excluded) {
    return CATapDescription{makeUUIDString(), false, true, std::move(excluded), false};
}

OSStatus AudioObjectGetPropertyDataSize(const Platform& platform, AudioObjectID object, const AudioObjectPropertyAddress& address,
                                        uint32_t& outDataSize) {
    return platform.hardware->getPropertyDataSize(object, address, outDataSize);
}

namespace {
template <class T>
OSStatus readTyped(const Platform& platform, AudioObjectID object, const AudioObjectPropertyAddress& address, T& out) {
    AudioPropertyValue value;
    const OSStatus status = platform.hardware->getPropertyData(object, address, value);
    if (status != noErr) return status;
    if (auto* typed = std::get_if<T>(&value)) {
        out = *typed;
        return noErr;
    }
    return kAudioHardwareBadPropertySizeError;
}
} // namespace

OSStatus AudioObjectGetPropertyData(const Platform& platform, AudioObjectID object, const AudioObjectPropertyAddress& address, uint32_t& out) {
    return readTyped(platform, object, address, out);
}
OSStatus AudioObjectGetPropertyData(const Platform& platform, AudioObjectID object, const AudioObjectPropertyAddress& address, double& out) {
    return readTyped(platform, object, address, out);
}
OSStatus AudioObjectGetPropertyData(const Platform& platform, AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    std::string& out) {
    return readTyped(platform, object, address, out);
}
OSStatus AudioObjectGetPropertyData(const Platform& platform, AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    AudioStreamBasicDescription& out) {
    return readTyped(platform, object, address, out);
}

OSStatus AudioObjectAddPropertyListenerBlock(const Platform& platform, AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             const AudioObjectPropertyListenerBlock& listener) {
    if (!listener) return kAudioHardwareIllegalOperationError;
    return platform.hardware->addPropertyListener(object, address, listener);
}

OSStatus AudioObjectRemovePropertyListenerBlock(const Platform& platform, AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                const AudioObjectPropertyListenerBlock& listener) {
    if (!listener) return kAudioHardwareIllegalOperationError;
    return platform.hardware->removePropertyListener(object, address, listener);
}

bool AudioHardwareProcessTapsAvailable(const Platform& platform) { return platform.hardware->processTapsAvailable(); }

OSStatus AudioHardwareCreateProcessTap(const Platform& platform, const CATapDescription& description, AudioObjectID* outTapID) {
    if (!outTapID) return kAudioHardwareIllegalOperationError;
    return platform.hardware->createProcessTap(description, *outTapID);
}

OSStatus AudioHardwareDestroyProcessTap(const Platform& platform, AudioObjectID tapID) { return platform.hardware->destroyProcessTap(tapID); }

OSStatus AudioHardwareCreateAggregateDevice(const Platform& platform, const AggregateDeviceDescription& description, AudioObjectID* outDeviceID) {
    if (!outDeviceID) return kAudioHardwareIllegalOperationError;
    return platform.hardware->createAggregateDevice(description, *outDeviceID);
}

OSStatus AudioHardwareDestroyAggregateDevice(const Platform& platform, AudioObjectID deviceID) {
    return platform.hardware->destroyAggregateDevice(deviceID);
}

OSStatus AudioDeviceCreateIOProcID(const Platform& platform, AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                   AudioDeviceIOProcID* outProcID) {
    if (!proc || !outProcID) return kAudioHardwareIllegalOperationError;
    return platform.hardware->createIOProcID(device, proc, clientData, *outProcID);
}

OSStatus AudioDeviceDestroyIOProcID(const Platform& platform, AudioObjectID device, AudioDeviceIOProcID procID) {
    return platform.hardware->destroyIOProcID(device, procID);
}

OSStatus AudioDeviceStart(const Platform& platform, AudioObjectID device, AudioDeviceIOProcID procID) {
    return platform.hardware->deviceStart(device, procID);
}

OSStatus AudioDeviceStop(const Platform& platform, AudioObjectID device, AudioDeviceIOProcID procID) {
    return platform.hardware->deviceStop(device, procID);
}

std::string makeUUIDString() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    uint8_t bytes[16];
    for (int i = 0; i < 16; i += 8) {
        const uint64_t value = generator();
        for (int j = 0; j < 8; ++j) bytes[i + j] = uint8_t(value >> (8 * j));
    }
    bytes[6] = uint8_t((bytes[6] & 0x0F) | 0x40);
    bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(hex[bytes[i] >> 4]);
        text.push_back(hex[bytes[i] & 0x0F]);
    }
    return text;
}

// --- accessibility functions --------------------------------------------------------------------

bool AXIsProcessTrusted(const Platform& platform) { return platform.accessibility->isProcessTrusted(); }

bool AXIsProcessTrustedWithOptions(const Platform& platform, bool prompt) {
    return platform.accessibility->isProcessTrustedWithOptions(prompt);
}

AXUIElementRef AXUIElementCreateApplication(const Platform& platform, int32_t pid) {
    return platform.accessibility->createApplication(pid);
}

AXError AXUIElementCopyAttributeValue(const Platform& platform, const AXUIElementRef& element,
                                      const std::string& attribute, AXAttributeValue& value) {
    return platform.accessibility->copyAttributeValue(element, attribute, value);
}

// --- audio unit functions ------------------------------------------------------------------------

namespace {
template <class T>
OSStatus unitRead(AudioUnit& unit, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, T& out) {
    AudioUnit::Value value;
    const OSStatus status = unit.getProperty(id, scope, element, value);
    if (status != noErr) return status;
    if (auto* typed = std::get_if<T>(&value)) {
        out = *typed;
        return noErr;
    }
    return kAudioUnitErr_InvalidPropertyValue;
}
} // namespace

OSStatus AudioUnitGetProperty(AudioUnit& unit, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                              AudioObjectID& outDevice) {
    return unitRead(unit, id, scope, element, outDevice);
}
OSStatus AudioUnitGetProperty(AudioUnit& unit, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                              AudioStreamBasicDescription& outFormat) {
    return unitRead(unit, id, scope, element, outFormat);
}
OSStatus AudioUnitSetProperty(AudioUnit& unit, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                              const AudioObjectID& device) {
    return unit.setProperty(id, scope, element, AudioUnit::Value(device));
}
OSStatus AudioUnitSetProperty(AudioUnit& unit, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                              const AudioStreamBasicDescription& format) {
    return unit.setProperty(id, scope, element, AudioUnit::Value(format));
}

} // namespace vopra

#include "Platform/Platform.h"

#include "AudioTypes.h"
#include "WallClock.h"

#include <mutex>
#include <random>
#include <utility>

namespace vopra {

namespace {

// What runs until a provider is installed: no sound server.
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
    void start() override { throw AudioError::engineStartFailed("no audio provider installed"); }
    void stop() override {}
    void reset() override {}
    bool isRunning() const override { return false; }

private:
    AbsentInputNode node;
};

class AbsentPrivacy final : public Privacy {
public:
    asio::awaitable<AVAuthorizationStatus> authorizationStatusForAudio() override {
        co_return AVAuthorizationStatusRestricted;
    }
    asio::awaitable<AVAuthorizationStatus> requestRecordPermission() override {
        co_return AVAuthorizationStatusRestricted;
    }
    std::vector<AVCaptureDevice> audioCaptureDevices() override { return {}; }
    std::optional<AVCaptureDevice> defaultAudioCaptureDevice() override { return std::nullopt; }
    asio::awaitable<std::optional<int32_t>> tccAccessPreflight(std::string) override { co_return 2; }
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

std::mutex& platformLock() {
    static std::mutex lock;
    return lock;
}

PlatformProviders fallbackProviders() {
    PlatformProviders fallback;
    fallback.hardware = std::make_shared<AbsentAudioHardware>();
    fallback.makeEngine = [] { return std::make_shared<AbsentAudioEngine>(); };
    fallback.makeWriter = [](const std::string&, const std::string&) -> std::shared_ptr<AVAssetWriter> {
        throw PlatformErrorException(PlatformError{"AVFoundationErrorDomain", -11800,
                                                   "The operation could not be completed", {}});
    };
    fallback.clock = std::make_shared<SystemClock>();
    fallback.privacy = std::make_shared<AbsentPrivacy>();
    fallback.name = "none";
    return fallback;
}

PlatformProviders& installed() {
    static PlatformProviders providers = fallbackProviders();
    return providers;
}

} // namespace

void installPlatform(PlatformProviders providers) {
    std::lock_guard guard(platformLock());
    auto& current = installed();
    if (providers.hardware) current.hardware = std::move(providers.hardware);
    if (providers.makeEngine) current.makeEngine = std::move(providers.makeEngine);
    if (providers.makeWriter) current.makeWriter = std::move(providers.makeWriter);
    if (providers.clock) current.clock = std::move(providers.clock);
    if (!providers.name.empty()) current.name = std::move(providers.name);
    if (providers.privacy) current.privacy = std::move(providers.privacy);
}

void resetPlatform() {
    PlatformProviders fallback = fallbackProviders();
    PlatformProviders previous;
    {
        std::lock_guard guard(platformLock());
        previous = std::exchange(installed(), std::move(fallback));
    }
    // The providers stop their threads here, outside the lock.
}

PlatformProviders currentPlatform() {
    std::lock_guard guard(platformLock());
    return installed();
}

std::shared_ptr<AudioHardware> audioHardware() {
    std::lock_guard guard(platformLock());
    return installed().hardware;
}

std::shared_ptr<Privacy> privacy() {
    std::lock_guard guard(platformLock());
    return installed().privacy;
}

std::shared_ptr<AVAudioEngine> makeAudioEngine() { return currentPlatform().makeEngine(); }

std::shared_ptr<AVAssetWriter> makeAssetWriter(const std::string& outputURL, const std::string& fileType) {
    return currentPlatform().makeWriter(outputURL, fileType);
}

std::shared_ptr<Clock> makeSystemClock() { return std::make_shared<SystemClock>(); }

double clockNow() { return currentPlatform().clock->now(); }

asio::awaitable<void> clockSleep(std::chrono::nanoseconds duration) {
    auto clock = currentPlatform().clock;
    co_await clock->sleep(duration);
}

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

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                        uint32_t& outDataSize) {
    return audioHardware()->getPropertyDataSize(object, address, outDataSize);
}

namespace {
template <class T>
OSStatus readTyped(AudioObjectID object, const AudioObjectPropertyAddress& address, T& out) {
    AudioPropertyValue value;
    const OSStatus status = audioHardware()->getPropertyData(object, address, value);
    if (status != noErr) return status;
    if (auto* typed = std::get_if<T>(&value)) {
        out = *typed;
        return noErr;
    }
    return kAudioHardwareBadPropertySizeError;
}
} // namespace

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, uint32_t& out) {
    return readTyped(object, address, out);
}
OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, double& out) {
    return readTyped(object, address, out);
}
OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    std::string& out) {
    return readTyped(object, address, out);
}
OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    AudioStreamBasicDescription& out) {
    return readTyped(object, address, out);
}

OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             const AudioObjectPropertyListenerBlock& listener) {
    if (!listener) return kAudioHardwareIllegalOperationError;
    return audioHardware()->addPropertyListener(object, address, listener);
}

OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                const AudioObjectPropertyListenerBlock& listener) {
    if (!listener) return kAudioHardwareIllegalOperationError;
    return audioHardware()->removePropertyListener(object, address, listener);
}

bool AudioHardwareProcessTapsAvailable() { return audioHardware()->processTapsAvailable(); }

OSStatus AudioHardwareCreateProcessTap(const CATapDescription& description, AudioObjectID* outTapID) {
    if (!outTapID) return kAudioHardwareIllegalOperationError;
    return audioHardware()->createProcessTap(description, *outTapID);
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tapID) { return audioHardware()->destroyProcessTap(tapID); }

OSStatus AudioHardwareCreateAggregateDevice(const AggregateDeviceDescription& description, AudioObjectID* outDeviceID) {
    if (!outDeviceID) return kAudioHardwareIllegalOperationError;
    return audioHardware()->createAggregateDevice(description, *outDeviceID);
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID) {
    return audioHardware()->destroyAggregateDevice(deviceID);
}

OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                   AudioDeviceIOProcID* outProcID) {
    if (!proc || !outProcID) return kAudioHardwareIllegalOperationError;
    return audioHardware()->createIOProcID(device, proc, clientData, *outProcID);
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
    return audioHardware()->destroyIOProcID(device, procID);
}

OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
    return audioHardware()->deviceStart(device, procID);
}

OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
    return audioHardware()->deviceStop(device, procID);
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

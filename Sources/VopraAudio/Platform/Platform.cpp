#include "Platform/Platform.h"

#include "AudioTypes.h"
#include "Platform/Facade/FacadeAccessibility.h"
#include "Platform/Facade/FacadePrivacy.h"
#include "WallClock.h"

#include <utility>

namespace vopra {

namespace {

// What stands in where there is no provider: no sound server.
class AbsentAudioHardware final : public AudioHardware {
public:
    // As in the other calls of this class, the output argument is left as the caller passed it, so
    // only the returned status may be relied on.
    OSStatus getPropertyDataSize(AudioObjectID, const AudioObjectPropertyAddress&, uint32_t&) override {
        return kAudioHardwareNotRunningError;
    }
    OSStatus getPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, AudioPropertyValue&) override {
        return kAudioHardwareNotRunningError;
    }
    // The block is dropped and will not be called. A caller that waits for a change notice to
    // learn of a server would wait forever.
    OSStatus addPropertyListener(AudioObjectID, const AudioObjectPropertyAddress&,
                                 AudioObjectPropertyListenerBlock) override {
        return kAudioHardwareNotRunningError;
    }
    OSStatus removePropertyListener(AudioObjectID, const AudioObjectPropertyAddress&,
                                    const AudioObjectPropertyListenerBlock&) override {
        return kAudioHardwareNotRunningError;
    }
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

// Lets code set up its input before starting the engine: the calls succeed but have no effect. The
// audio unit is null and the format is a default one, so callers must check both before use.
class AbsentInputNode final : public AVAudioInputNode {
public:
    AudioUnit* audioUnit() override { return nullptr; }
    AVAudioFormat outputFormatForBus(AVAudioNodeBus) override { return {}; }
    // The tap block is discarded, so no buffer ever arrives; the failure shows up when the engine
    // is started.
    void installTapOnBus(AVAudioNodeBus, uint32_t, std::optional<AVAudioFormat>,
                         AVAudioNodeTapBlock) override {}
    void removeTapOnBus(AVAudioNodeBus) override {}
};

class AbsentAudioEngine final : public AVAudioEngine {
public:
    AVAudioInputNode& inputNode() override { return node; }
    void prepare() override {}
    // The one call of this engine that reports the absence. Since it always throws, isRunning can
    // answer false without keeping any state.
    void start() override { throw AudioError::engineStartFailed("no audio provider"); }
    void stop() override {}
    void reset() override {}
    bool isRunning() const override { return false; }

private:
    // Owned by the engine, so the reference from inputNode is valid only as long as the engine
    // lives.
    AbsentInputNode node;
};

class AbsentAccess final : public Access {
public:
    asio::awaitable<AccessState> state(CaptureKind) override { co_return AccessState::noServer; }
    // Null means there is no snapshot at all, which differs from a snapshot that lists no devices.
    std::shared_ptr<const DeviceSnapshot> devices() override { return nullptr; }
};

class SystemClock final : public Clock {
public:
    // Wall-clock seconds, which can jump when the system time is set; sleep below runs on a steady
    // timer and is not affected by that.
    double now() override { return secondsSince1970(); }
    asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override {
        // The timer runs on the awaiting coroutine's own executor, so the coroutine resumes there,
        // and no thread is blocked meanwhile.
        asio::steady_timer timer(co_await asio::this_coro::executor, duration);
        std::error_code ignored;
        // A cancelled wait stores its error here instead of throwing, so the sleep may end early;
        // its return does not prove that the whole duration passed.
        auto token = asio::redirect_error(asio::use_awaitable, ignored);
        co_await timer.async_wait(token);
    }
};

} // namespace

std::shared_ptr<AudioHardware> makeAbsentAudioHardware() {
    return std::make_shared<AbsentAudioHardware>();
}

AudioEngineFactory absentAudioEngines() {
    // Each call makes a fresh engine, so two components never share one.
    return [] { return std::make_shared<AbsentAudioEngine>(); };
}

AssetWriterFactory absentAssetWriters() {
    return [](const std::string&, const std::string&) -> std::shared_ptr<AVAssetWriter> {
        // Thrown when the writer is requested, as AssetWriterFactory allows, so callers never
        // receive a null writer.
        throw PlatformErrorException(
            PlatformError{"AVFoundationErrorDomain", -11800, "The operation could not be completed", {}});
    };
}

std::shared_ptr<Privacy> makeAbsentPrivacy() {
    return std::make_shared<FacadePrivacy>(std::make_shared<AbsentAccess>());
}

std::shared_ptr<Accessibility> makeAbsentAccessibility() {
    return std::make_shared<FacadeAccessibility>(std::make_shared<NoDesktopTree>());
}

std::shared_ptr<Clock> makeSystemClock() {
    return std::make_shared<SystemClock>();
}

// --- accessibility functions --------------------------------------------------------------------

bool AXIsProcessTrusted(const Platform& platform) {
    // This and the functions below use the pointer unchecked: a Platform's accessibility member
    // may be replaced but must not be null.
    return platform.accessibility->isProcessTrusted();
}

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

} // namespace vopra

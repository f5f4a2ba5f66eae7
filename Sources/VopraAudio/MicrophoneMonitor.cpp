#include "MicrophoneMonitor.h"

#include "Output.h"

#include <string>

namespace vopra {

namespace {
constexpr AudioObjectPropertyAddress runningSomewhereAddress{kAudioDevicePropertyDeviceIsRunningSomewhere,
                                                             kAudioObjectPropertyScopeGlobal,
                                                             kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress defaultInputAddress{kAudioHardwarePropertyDefaultInputDevice,
                                                         kAudioObjectPropertyScopeGlobal,
                                                         kAudioObjectPropertyElementMain};

const char* stateWord(bool inUse) {
    return inUse ? "in use" : "not in use";
}
} // namespace

MicrophoneMonitor::MicrophoneMonitor(Platform platform)
    : platform(std::move(platform)), strand(makeStrand(this->platform.deviceExecutor)) {}

AudioObjectID MicrophoneMonitor::getDefaultInputDeviceID(const Platform& platform) {
    uint32_t device = 0;
    OSStatus status =
        AudioObjectGetPropertyData(platform, kAudioObjectSystemObject, defaultInputAddress, device);
    if (status != noErr) {
        printOut("[MicrophoneMonitor] Failed to get default input device: " + std::to_string(status));
        return 0;
    }
    return device;
}

bool MicrophoneMonitor::isDeviceRunningSomewhere(const Platform& platform, AudioObjectID deviceID) {
    uint32_t running = 0;
    OSStatus status = AudioObjectGetPropertyData(platform, deviceID, runningSomewhereAddress, running);
    if (status != noErr) {
        printOut("[MicrophoneMonitor] Failed to get device running state: " + std::to_string(status));
        // A failed query reads as not in use; callers cannot tell it from an idle device.
        return false;
    }
    return running != 0;
}

bool MicrophoneMonitor::isMicrophoneInUse(const Platform& platform) {
    AudioObjectID device = getDefaultInputDeviceID(platform);
    return device != 0 && isDeviceRunningSomewhere(platform, device);
}

asio::awaitable<void> MicrophoneMonitor::startMonitoring(Callback callback) {
    auto body = [this, &callback]() -> asio::awaitable<void> {
        // A second start keeps the first callback and listeners and drops the new callback.
        if (isMonitoring) co_return;
        stateCallback = std::move(callback);
        defaultInputDeviceID = getDefaultInputDeviceID(platform);
        if (defaultInputDeviceID == 0) {
            printOut("[MicrophoneMonitor] No default input device found");
            co_return;
        }
        // The listeners go in before the first reading, so a change between the two still produces
        // a notice. Its handler waits for this body to leave the strand and then finds
        // isMonitoring and lastKnownState set. The initial state is printed but not passed to the
        // callback.
        registerPropertyListener();
        registerDefaultDeviceListener();
        isMonitoring = true;
        bool state = isDeviceRunningSomewhere(platform, defaultInputDeviceID);
        lastKnownState = state;
        printOut(std::string("[MicrophoneMonitor] Started monitoring, initial state: ") + stateWord(state));
    };
    co_await runOn(strand, body);
}

asio::awaitable<void> MicrophoneMonitor::stopMonitoring() {
    auto body = [this]() -> asio::awaitable<void> {
        if (!isMonitoring) co_return;
        unregisterPropertyListener();
        unregisterDefaultDeviceListener();
        isMonitoring = false;
        stateCallback = nullptr;
        lastKnownState.reset();
        printOut("[MicrophoneMonitor] Stopped monitoring");
    };
    co_await runOn(strand, body);
}

asio::awaitable<bool> MicrophoneMonitor::monitoring() {
    auto body = [this]() -> asio::awaitable<bool> { co_return isMonitoring; };
    co_return co_await runOn(strand, body);
}

// A listener holds the monitor weakly and only hands the work to its strand.
AudioObjectPropertyListenerBlock MicrophoneMonitor::makeListener(void (MicrophoneMonitor::*handler)()) {
    std::weak_ptr<MicrophoneMonitor> weak = weak_from_this();
    Executor executor = strand;
    return makeListenerBlock([weak, executor, handler](uint32_t, const AudioObjectPropertyAddress*) {
        spawnDetached(executor, weak,
                      [handler](std::shared_ptr<MicrophoneMonitor> self) -> asio::awaitable<void> {
                          ((*self).*handler)();
                          co_return;
                      });
    });
}

void MicrophoneMonitor::registerPropertyListener() {
    propertyListenerBlock = makeListener(&MicrophoneMonitor::handleStateChange);
    OSStatus status = AudioObjectAddPropertyListenerBlock(platform, defaultInputDeviceID,
                                                          runningSomewhereAddress, propertyListenerBlock);
    if (status != noErr)
        printOut("[MicrophoneMonitor] Failed to add property listener: " + std::to_string(status));
}

void MicrophoneMonitor::registerDefaultDeviceListener() {
    defaultDeviceListenerBlock = makeListener(&MicrophoneMonitor::handleDefaultDeviceChange);
    OSStatus status = AudioObjectAddPropertyListenerBlock(platform, kAudioObjectSystemObject,
                                                          defaultInputAddress, defaultDeviceListenerBlock);
    if (status != noErr)
        printOut("[MicrophoneMonitor] Failed to add default device listener: " + std::to_string(status));
}

void MicrophoneMonitor::unregisterPropertyListener() {
    if (!propertyListenerBlock) return;
    OSStatus status = AudioObjectRemovePropertyListenerBlock(platform, defaultInputDeviceID,
                                                             runningSomewhereAddress, propertyListenerBlock);
    if (status != noErr)
        printOut("[MicrophoneMonitor] Failed to remove property listener: " + std::to_string(status));
    propertyListenerBlock.reset();
}

void MicrophoneMonitor::unregisterDefaultDeviceListener() {
    if (!defaultDeviceListenerBlock) return;
    OSStatus status = AudioObjectRemovePropertyListenerBlock(platform, kAudioObjectSystemObject,
                                                             defaultInputAddress, defaultDeviceListenerBlock);
    if (status != noErr)
        printOut("[MicrophoneMonitor] Failed to remove default device listener: " + std::to_string(status));
    defaultDeviceListenerBlock.reset();
}

void MicrophoneMonitor::handleDefaultDeviceChange() {
    // A notice that was already on its way when monitoring stopped finds nothing to re-attach.
    if (!isMonitoring) return;
    // This must run before defaultInputDeviceID is overwritten, because removal uses that field to
    // name the device the listener sits on.
    unregisterPropertyListener();
    defaultInputDeviceID = getDefaultInputDeviceID(platform);
    if (defaultInputDeviceID != 0) {
        registerPropertyListener();
        // The new device may differ in state without sending a notice of its own. If the old one
        // was in use and the new one is idle, the callback gets false here; if both are idle,
        // nothing is reported.
        handleStateChange();
    } else {
        printOut("[MicrophoneMonitor] No default input device after change");
    }
}

void MicrophoneMonitor::handleStateChange() {
    if (!isMonitoring) return;
    bool state = isDeviceRunningSomewhere(platform, defaultInputDeviceID);
    if (lastKnownState && *lastKnownState == state) return;
    printOut(std::string("[MicrophoneMonitor] State changed: ") + stateWord(state));
    lastKnownState = state;
    if (stateCallback) stateCallback(state);
}

} // namespace vopra

#pragma once
// MicrophoneMonitor: whether the default input device runs in any process, followed through two hardware
// listeners (the device's running state, the system's default input device). No polling. An actor: every
// state change happens on its strand; listeners only hand work to it. Its lines go to stdout.

#include "Concurrency.h"
#include "Platform/Platform.h"

#include <functional>
#include <optional>

namespace vopra {

class MicrophoneMonitor : public std::enable_shared_from_this<MicrophoneMonitor> {
public:
    using Callback = std::function<void(bool isInUse)>;

    explicit MicrophoneMonitor(Platform platform);

    // The one-shot answer for the current default input device; needs no monitor.
    static bool isMicrophoneInUse(const Platform& platform);

    asio::awaitable<void> startMonitoring(Callback callback);
    asio::awaitable<void> stopMonitoring();
    asio::awaitable<bool> monitoring();

private:
    static AudioObjectID getDefaultInputDeviceID(const Platform& platform);
    static bool isDeviceRunningSomewhere(const Platform& platform, AudioObjectID deviceID);

    void registerPropertyListener();
    void unregisterPropertyListener();
    void registerDefaultDeviceListener();
    void unregisterDefaultDeviceListener();
    void handleDefaultDeviceChange();
    void handleStateChange();
    AudioObjectPropertyListenerBlock makeListener(void (MicrophoneMonitor::*handler)());

    const Platform platform;
    Strand strand;
    bool isMonitoring = false;
    std::optional<bool> lastKnownState;
    Callback stateCallback;
    AudioObjectPropertyListenerBlock propertyListenerBlock;
    AudioObjectPropertyListenerBlock defaultDeviceListenerBlock;
    AudioObjectID defaultInputDeviceID = 0;
};

} // namespace vopra

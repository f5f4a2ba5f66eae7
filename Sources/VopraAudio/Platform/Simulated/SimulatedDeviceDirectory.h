#pragma once
// A scriptable device directory for unit tests: devices come and go, defaults and running states change
// on the test's word, and every change reaches the subscribers at once, on the test's thread.

#include "Platform/DeviceDirectory.h"

#include <mutex>

namespace vopra {

struct SimulatedDevice {
    std::string name = "Device";
    std::string uid; // made from the id when empty
    bool isInput = true;
    bool isOutput = false;
    DeviceTransport transport = DeviceTransport::builtIn;
    double nominalSampleRate = 48000;
    uint32_t channels = 1;
    bool runningSomewhere = false;
};

class SimulatedDeviceDirectory final : public DeviceDirectory {
public:
    DeviceID addDevice(SimulatedDevice device);
    // The device disappears; a default that named it is gone with it.
    void removeDevice(DeviceID device);
    // 0: no default.
    void setDefaultInputDevice(DeviceID device);
    void setDefaultOutputDevice(DeviceID device);
    void setRunningSomewhere(DeviceID device, bool running);
    void setNominalSampleRate(DeviceID device, double rate);

    std::shared_ptr<const DeviceSnapshot> current() override;
    // Scripted changes take effect at once: never behind.
    bool behind() override { return false; }
    SubscriptionID subscribe(Subscriber subscriber) override;
    void unsubscribe(SubscriptionID id) override;
    DeviceID makeObjectID() override;

private:
    template <class Change> void change(Change&& edit);
    DeviceInfo* find(DeviceSnapshot& snapshot, DeviceID id);

    std::mutex mutex;
    DeviceSnapshot state;
    std::shared_ptr<const DeviceSnapshot> latest = std::make_shared<DeviceSnapshot>();
    DeviceID nextID = 100;
    DeviceSubscribers subscribers;
};

} // namespace vopra

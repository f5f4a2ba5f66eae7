#include "Platform/DeviceDirectory.h"

namespace vopra {

const DeviceInfo* DeviceSnapshot::find(DeviceID id) const {
    for (const auto* list : {&sources, &sinks}) {
        for (const auto& device : *list) {
            if (device.id == id) return &device;
        }
    }
    return nullptr;
}

const DeviceInfo* DeviceSnapshot::source(const std::string& name) const {
    for (const auto& device : sources) {
        if (device.name == name) return &device;
    }
    return nullptr;
}

const DeviceInfo* DeviceSnapshot::sink(const std::string& name) const {
    for (const auto& device : sinks) {
        if (device.name == name) return &device;
    }
    return nullptr;
}

const DeviceInfo* DeviceSnapshot::defaultInput() const {
    const auto* device = source(defaultSourceName);
    // A monitor as default gives null rather than the next real input.
    return device && !device->isMonitor ? device : nullptr;
}

const DeviceInfo* DeviceSnapshot::defaultOutput() const {
    return sink(defaultSinkName);
}

bool DeviceSnapshot::isRecordedFrom(const DeviceInfo& device) const {
    for (const auto& output : sourceOutputs) {
        // Streams refer to their source by the server's index, not by the directory's id.
        if (output.source == device.index && !output.corked && !output.levelMeter) return true;
    }
    return false;
}

DeviceDirectory::SubscriptionID DeviceSubscribers::add(DeviceDirectory::Subscriber subscriber) {
    std::lock_guard guard(mutex);
    const DeviceDirectory::SubscriptionID id = next++;
    subscribers.emplace(id, std::move(subscriber));
    return id;
}

void DeviceSubscribers::remove(DeviceDirectory::SubscriptionID id) {
    std::lock_guard guard(mutex);
    subscribers.erase(id);
}

void DeviceSubscribers::changed(const std::shared_ptr<const DeviceSnapshot>& snapshot) {
    std::lock_guard guard(mutex);
    for (auto& [id, subscriber] : subscribers) {
        if (subscriber.changed) subscriber.changed(snapshot);
    }
}

bool DeviceSubscribers::wantRetry(bool serverAway) {
    std::lock_guard guard(mutex);
    bool retry = false;
    for (auto& [id, subscriber] : subscribers) {
        if (subscriber.wantsRetry && subscriber.wantsRetry(serverAway)) retry = true;
    }
    return retry;
}

} // namespace vopra

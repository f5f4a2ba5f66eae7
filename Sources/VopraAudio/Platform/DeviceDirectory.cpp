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
    return device && !device->isMonitor ? device : nullptr;
}

const DeviceInfo* DeviceSnapshot::defaultOutput() const {
    return sink(defaultSinkName);
}

bool DeviceSnapshot::isRecordedFrom(const DeviceInfo& device) const {
    for (const auto& output : sourceOutputs) {
        if (output.source == device.index && !output.corked && !output.levelMeter) return true;
    }
    return false;
}

} // namespace vopra

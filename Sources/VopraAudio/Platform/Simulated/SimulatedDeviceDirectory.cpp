/*
 * Keeps a scripted list of audio sources and sinks and publishes it as immutable snapshots. Each
 * scripting call edits one private state under the mutex, copies it into a new snapshot, and
 * passes that to the subscribers once the mutex is free. Readers share the latest snapshot, so one
 * they already hold stays as it was while the directory moves on.
 */
#include "Platform/Simulated/SimulatedDeviceDirectory.h"

#include <algorithm>

namespace vopra {

// Sources are searched first, so a device that is both source and sink yields its source entry.
// The pointer holds only until the list it points into is changed.
DeviceInfo* SimulatedDeviceDirectory::find(DeviceSnapshot& snapshot, DeviceID id) {
    for (auto* list : {&snapshot.sources, &snapshot.sinks}) {
        for (auto& device : *list) {
            if (device.id == id) return &device;
        }
    }
    return nullptr;
}

// Edits the state under the lock, then hands the new snapshot to every subscriber without it.
template <class Change> void SimulatedDeviceDirectory::change(Change&& edit) {
    std::shared_ptr<const DeviceSnapshot> published;
    {
        std::lock_guard guard(mutex);
        edit(state);
        // The local copy keeps this edit's snapshot for the subscribers, even if another thread
        // replaces the latest one first.
        latest = published = std::make_shared<DeviceSnapshot>(state);
    }
    subscribers.changed(published);
}

DeviceID SimulatedDeviceDirectory::addDevice(SimulatedDevice device) {
    // Drawn before the edit, because makeObjectID locks the same mutex.
    const DeviceID id = makeObjectID();
    change([&](DeviceSnapshot& snapshot) {
        DeviceInfo info;
        info.id = id;
        // The index equals the id, which lets capture streams, recorded by index, be matched
        // against a device id later.
        info.index = id;
        info.name = device.uid.empty() ? "SimulatedDevice-" + std::to_string(id) : device.uid;
        info.description = device.name;
        info.rate = uint32_t(device.nominalSampleRate);
        info.channels = uint8_t(device.channels);
        info.transport = device.transport;
        // A device with both directions gets two entries that share id, index and name.
        if (device.isInput) {
            info.isSource = true;
            snapshot.sources.push_back(info);
            // A running source is expressed by a capture stream on it, a running sink by its own
            // flag.
            if (device.runningSomewhere) snapshot.sourceOutputs.push_back({info.index});
        }
        if (device.isOutput) {
            info.isSource = false;
            info.running = device.runningSomewhere;
            snapshot.sinks.push_back(info);
        }
    });
    return id;
}

void SimulatedDeviceDirectory::removeDevice(DeviceID device) {
    change([&](DeviceSnapshot& snapshot) {
        for (auto* list : {&snapshot.sources, &snapshot.sinks}) {
            std::erase_if(*list, [&](const DeviceInfo& info) { return info.id == device; });
        }
        std::erase_if(snapshot.sourceOutputs,
                      [&](const CaptureStreamInfo& output) { return output.source == device; });
    });
}

void SimulatedDeviceDirectory::setDefaultInputDevice(DeviceID device) {
    change([&](DeviceSnapshot& snapshot) {
        const auto* info = find(snapshot, device);
        // An unknown id or a device that is only a sink leaves the name empty, meaning no default;
        // 0 does so too, as ids start at 100.
        snapshot.defaultSourceName = info && info->isSource ? info->name : std::string();
    });
}

void SimulatedDeviceDirectory::setDefaultOutputDevice(DeviceID device) {
    change([&](DeviceSnapshot& snapshot) {
        // Cleared first, so an id that matches no sink ends with no default.
        snapshot.defaultSinkName.clear();
        for (const auto& sink : snapshot.sinks) {
            if (sink.id == device) snapshot.defaultSinkName = sink.name;
        }
    });
}

void SimulatedDeviceDirectory::setRunningSomewhere(DeviceID device, bool running) {
    change([&](DeviceSnapshot& snapshot) {
        for (auto& sink : snapshot.sinks) {
            if (sink.id == device) sink.running = running;
        }
        // Old streams go first, so setting a source running twice still leaves one stream, and
        // stopping it leaves none.
        std::erase_if(snapshot.sourceOutputs,
                      [&](const CaptureStreamInfo& output) { return output.source == device; });
        for (const auto& source : snapshot.sources) {
            if (source.id == device && running) snapshot.sourceOutputs.push_back({source.index});
        }
    });
}

void SimulatedDeviceDirectory::setNominalSampleRate(DeviceID device, double rate) {
    change([&](DeviceSnapshot& snapshot) {
        for (auto* list : {&snapshot.sources, &snapshot.sinks}) {
            for (auto& info : *list) {
                // The fraction is dropped: 44100.5 becomes 44100.
                if (info.id == device) info.rate = uint32_t(rate);
            }
        }
    });
}

std::shared_ptr<const DeviceSnapshot> SimulatedDeviceDirectory::current() {
    std::lock_guard guard(mutex);
    return latest;
}

DeviceDirectory::SubscriptionID SimulatedDeviceDirectory::subscribe(Subscriber subscriber) {
    return subscribers.add(std::move(subscriber));
}

void SimulatedDeviceDirectory::unsubscribe(SubscriptionID id) {
    subscribers.remove(id);
}

// Shares its counter with addDevice, so ids handed out here never coincide with those of devices.
DeviceID SimulatedDeviceDirectory::makeObjectID() {
    std::lock_guard guard(mutex);
    return nextID++;
}

} // namespace vopra

/*
 * Models the audio system as a table of properties keyed by object and selector, next to tables of
 * taps, aggregate devices and I/O procedures. Test setters change the table through store, which
 * posts notifications to the main queue, while code under test reads it and creates or destroys
 * objects through calls that return a status. Scripted failures are checked first or nearly so,
 * and leave the tables untouched. One mutex guards the tables; ioMutex is taken before it and held
 * for a whole I/O cycle, so that stopping or destroying a procedure waits for the cycle to end.
 */
#include "Platform/Simulated/SimulatedAudioHardware.h"

#include <algorithm>

namespace vopra {

namespace {
// Describes packed, interleaved 32-bit float with one frame per packet. For 48000 Hz and 2
// channels that is 4 * 2 = 8 bytes per frame and 8 per packet.
AudioStreamBasicDescription floatFormat(double rate, uint32_t channels) {
    return AudioStreamBasicDescription{rate, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
                                       4 * channels, 1, 4 * channels, channels, 32, 0};
}
} // namespace

SimulatedAudioHardware::SimulatedAudioHardware(Executor mainQueue)
    : mainQueue(std::move(mainQueue)), tapFormat(floatFormat(48000, 2)) {
    // A default device of 0 stands for no device. The entries exist from the start so that a read
    // gives 0, and removeDevice relies on them holding a uint32_t.
    properties[{kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice}] = uint32_t(0);
    properties[{kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice}] = uint32_t(0);
}

// The caller must hold mutex. A nullopt value removes the property. Listeners are told about real
// changes alone: storing 48000.0 over 48000.0, or removing a property that isn't there, posts
// nothing.
void SimulatedAudioHardware::store(AudioObjectID object, AudioObjectPropertySelector selector,
                                   std::optional<AudioPropertyValue> value) {
    const Key key{object, selector};
    auto existing = properties.find(key);
    const bool changed = value ? (existing == properties.end() || existing->second != *value) : existing != properties.end();
    if (value) {
        properties[key] = *value;
    } else if (existing != properties.end()) {
        properties.erase(existing);
    }
    if (!changed) return;
    auto found = listeners.find(key);
    if (found == listeners.end()) return;
    for (const auto& listener : found->second) {
        // Posted rather than called here, because mutex is held and a listener that reads a
        // property would lock it again. The task keeps its own copy of the listener, so a
        // notification already queued still runs after removePropertyListener. The listener learns
        // which selector changed, not the value, and may read a newer one by then.
        asio::post(mainQueue, [listener, selector] {
            const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                                     kAudioObjectPropertyElementMain};
            (*listener)(1, &address);
        });
    }
}

// Writes the properties directly, so adding a device notifies no listener. An empty uid is
// replaced by one made from the id, for example SimulatedDevice-7 for id 7, which keeps such
// devices distinct.
AudioObjectID SimulatedAudioHardware::addDevice(SimulatedDevice device) {
    std::lock_guard guard(mutex);
    const AudioObjectID id = nextID++;
    objects.insert(id);
    properties[{id, kAudioObjectPropertyName}] = device.name;
    properties[{id, kAudioDevicePropertyDeviceUID}] = device.uid.empty() ? "SimulatedDevice-" + std::to_string(id) : device.uid;
    properties[{id, kAudioDevicePropertyTransportType}] = device.transportType;
    properties[{id, kAudioDevicePropertyNominalSampleRate}] = device.nominalSampleRate;
    properties[{id, kAudioDevicePropertyDeviceIsRunningSomewhere}] = uint32_t(device.runningSomewhere);
    properties[{id, kSimulatedDevicePropertyChannels}] = device.channels;
    return id;
}

void SimulatedAudioHardware::removeDevice(AudioObjectID device) {
    std::lock_guard guard(mutex);
    objects.erase(device);
    for (auto it = properties.begin(); it != properties.end();) {
        // erase returns the next valid iterator, so entries can be dropped during the walk.
        it = it->first.first == device ? properties.erase(it) : std::next(it);
    }
    for (auto selector : {kAudioHardwarePropertyDefaultInputDevice, kAudioHardwarePropertyDefaultOutputDevice}) {
        const auto& current = properties[{kAudioObjectSystemObject, selector}];
        // A default that pointed at the removed device falls back to 0, and this goes through
        // store so that listeners on the default device hear of it.
        if (std::get<uint32_t>(current) == device) store(kAudioObjectSystemObject, selector, uint32_t(0));
    }
}

// The id is not checked against the known objects, so a test can also point the default at a
// device that doesn't exist, or pass 0 for none.
void SimulatedAudioHardware::setDefaultInputDevice(AudioObjectID device) {
    std::lock_guard guard(mutex);
    store(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, device);
}

void SimulatedAudioHardware::setDefaultOutputDevice(AudioObjectID device) {
    std::lock_guard guard(mutex);
    store(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, device);
}

void SimulatedAudioHardware::setRunningSomewhere(AudioObjectID device, bool running) {
    std::lock_guard guard(mutex);
    // Stored as uint32_t, the type addDevice uses for this property. Another type would count as a
    // change in store and break readers that expect the old one.
    store(device, kAudioDevicePropertyDeviceIsRunningSomewhere, uint32_t(running));
}

void SimulatedAudioHardware::setNominalSampleRate(AudioObjectID device, double rate) {
    std::lock_guard guard(mutex);
    store(device, kAudioDevicePropertyNominalSampleRate, rate);
}

// Accepts an object id that was never created, but reads of it still end in
// kAudioHardwareBadObjectError, because getPropertyData checks the object first.
void SimulatedAudioHardware::setProperty(AudioObjectID object, AudioObjectPropertySelector selector,
                                         AudioPropertyValue value) {
    std::lock_guard guard(mutex);
    store(object, selector, std::move(value));
}

void SimulatedAudioHardware::removeProperty(AudioObjectID object, AudioObjectPropertySelector selector) {
    std::lock_guard guard(mutex);
    store(object, selector, std::nullopt);
}

// Affects reads through getPropertyData and nothing else. The stored value stays underneath and
// shows again once noErr clears the failure, and neither step notifies listeners.
void SimulatedAudioHardware::failProperty(AudioObjectID object, AudioObjectPropertySelector selector, OSStatus status) {
    std::lock_guard guard(mutex);
    if (status == noErr) {
        failedProperties.erase({object, selector});
    } else {
        failedProperties[{object, selector}] = status;
    }
}

// The status applies to each later call of the operation until noErr clears it.
void SimulatedAudioHardware::failOperation(Operation operation, OSStatus status) {
    std::lock_guard guard(mutex);
    if (status == noErr) {
        failedOperations.erase(operation);
    } else {
        failedOperations[operation] = status;
    }
}

void SimulatedAudioHardware::setProcessTapsAvailable(bool available) {
    std::lock_guard guard(mutex);
    tapsAvailable = available;
}

// Read when a tap is created, so existing taps keep the format they have. With nullopt new taps
// get no format property, and reading it gives kAudioHardwareUnknownPropertyError.
void SimulatedAudioHardware::setTapFormat(std::optional<AudioStreamBasicDescription> format) {
    std::lock_guard guard(mutex);
    tapFormat = format;
}

// Checked on each read, so it applies to existing taps as well. The same identifier stays readable
// under kAudioDevicePropertyDeviceUID.
void SimulatedAudioHardware::setTapUIDSelectorRefused(bool refused) {
    std::lock_guard guard(mutex);
    tapUIDRefused = refused;
}

// Applies to aggregate devices created afterwards. With nullopt they have no nominal rate property
// at all.
void SimulatedAudioHardware::setAggregateSampleRate(std::optional<double> rate) {
    std::lock_guard guard(mutex);
    aggregateRate = rate;
}

// The caller must hold mutex, as with record. A result of noErr means no failure is scripted,
// which lets callers test the status directly in an if.
OSStatus SimulatedAudioHardware::forced(Operation operation) const {
    auto found = failedOperations.find(operation);
    return found == failedOperations.end() ? noErr : found->second;
}

void SimulatedAudioHardware::record(std::string call) { callLog.push_back(std::move(call)); }

// --- reads and listeners ---

OSStatus SimulatedAudioHardware::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                 AudioPropertyValue& outValue) {
    std::lock_guard guard(mutex);
    // A scripted failure wins even over a missing object. On any error outValue is left as it was.
    if (auto failed = failedProperties.find({object, address.mSelector}); failed != failedProperties.end()) {
        return failed->second;
    }
    if (!objects.count(object)) return kAudioHardwareBadObjectError;
    if (address.mSelector == kAudioTapPropertyUID && tapUIDRefused && taps.count(object)) {
        return kAudioHardwareUnknownPropertyError;
    }
    auto found = properties.find({object, address.mSelector});
    if (found == properties.end()) return kAudioHardwareUnknownPropertyError;
    outValue = found->second;
    return noErr;
}

OSStatus SimulatedAudioHardware::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                     AudioObjectPropertyListenerBlock listener) {
    std::lock_guard guard(mutex);
    if (OSStatus status = forced(Operation::addListener)) return status;
    if (!objects.count(object)) return kAudioHardwareBadObjectError;
    // Scope and element are not part of the key, so a listener added for one scope hears changes
    // made for another. Adding the same listener twice stores it twice, and each entry is notified
    // and has to be removed separately.
    listeners[{object, address.mSelector}].push_back(std::move(listener));
    return noErr;
}

OSStatus SimulatedAudioHardware::removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                        const AudioObjectPropertyListenerBlock& listener) {
    std::lock_guard guard(mutex);
    if (OSStatus status = forced(Operation::removeListener)) return status;
    auto found = listeners.find({object, address.mSelector});
    if (found == listeners.end()) return kAudioHardwareIllegalOperationError;
    auto& list = found->second;
    // Matches by comparing the listener itself, so callers have to keep the one they registered.
    // The object is not looked up, which allows a listener to be removed after its device is gone.
    auto it = std::find(list.begin(), list.end(), listener);
    if (it == list.end()) return kAudioHardwareIllegalOperationError;
    list.erase(it);
    return noErr;
}

// --- taps, aggregate devices, I/O procedures ---

bool SimulatedAudioHardware::processTapsAvailable() {
    std::lock_guard guard(mutex);
    return tapsAvailable;
}

OSStatus SimulatedAudioHardware::createProcessTap(const CATapDescription& description, AudioObjectID& outTapID) {
    std::lock_guard guard(mutex);
    // Recorded before the checks, so calls() lists refused attempts too. The other recorded
    // operations do the same.
    record("createProcessTap");
    if (!tapsAvailable) return kAudioHardwareUnsupportedOperationError;
    if (OSStatus status = forced(Operation::createProcessTap)) return status;
    const AudioObjectID id = nextID++;
    CATapDescription stored = description;
    // A tap needs an identifier because createAggregateDevice finds its taps by uuid; one is
    // generated if the description has none.
    if (stored.uuid.empty()) stored.uuid = makeUUIDString();
    objects.insert(id);
    taps[id] = stored;
    properties[{id, kAudioTapPropertyUID}] = stored.uuid;
    properties[{id, kAudioDevicePropertyDeviceUID}] = stored.uuid;
    if (tapFormat) properties[{id, kAudioTapPropertyFormat}] = *tapFormat;
    outTapID = id;
    return noErr;
}

OSStatus SimulatedAudioHardware::destroyProcessTap(AudioObjectID tapID) {
    std::lock_guard guard(mutex);
    record("destroyProcessTap");
    if (OSStatus status = forced(Operation::destroyProcessTap)) return status;
    if (!taps.erase(tapID)) return kAudioHardwareBadObjectError;
    // With the id gone from objects, later reads of the tap report a bad object.
    objects.erase(tapID);
    return noErr;
}

OSStatus SimulatedAudioHardware::createAggregateDevice(const AggregateDeviceDescription& description,
                                                       AudioObjectID& outDeviceID) {
    std::lock_guard guard(mutex);
    record("createAggregateDevice");
    if (OSStatus status = forced(Operation::createAggregateDevice)) return status;
    // Each listed tap has to be alive at this moment, so taps are created before the aggregate
    // that uses them. One unknown uid refuses the whole device before an id is taken.
    for (const auto& uid : description.taps) {
        const bool known = std::any_of(taps.begin(), taps.end(), [&](const auto& tap) { return tap.second.uuid == uid; });
        if (!known) return kAudioHardwareBadObjectError;
    }
    const AudioObjectID id = nextID++;
    objects.insert(id);
    aggregates[id] = description;
    properties[{id, kAudioObjectPropertyName}] = description.name;
    properties[{id, kAudioDevicePropertyDeviceUID}] = description.uid;
    properties[{id, kAudioDevicePropertyTransportType}] = kAudioDeviceTransportTypeAggregate;
    if (aggregateRate) properties[{id, kAudioDevicePropertyNominalSampleRate}] = *aggregateRate;
    outDeviceID = id;
    return noErr;
}

OSStatus SimulatedAudioHardware::destroyAggregateDevice(AudioObjectID deviceID) {
    std::lock_guard guard(mutex);
    record("destroyAggregateDevice");
    if (OSStatus status = forced(Operation::destroyAggregateDevice)) return status;
    if (!aggregates.erase(deviceID)) return kAudioHardwareBadObjectError;
    objects.erase(deviceID);
    for (auto it = properties.begin(); it != properties.end();) {
        it = it->first.first == deviceID ? properties.erase(it) : std::next(it);
    }
    return noErr;
}

OSStatus SimulatedAudioHardware::createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                                AudioDeviceIOProcID& outProcID) {
    std::lock_guard guard(mutex);
    record("createIOProcID");
    if (OSStatus status = forced(Operation::createIOProcID)) return status;
    if (!objects.count(device) || device == kAudioObjectSystemObject) return kAudioHardwareBadDeviceError;
    const uintptr_t id = nextProcID++;
    ioProcs[id] = IOProc{device, proc, clientData};
    // The handle is a number in pointer form, used as a key and never dereferenced. The procedure
    // starts out stopped and is called once deviceStart has succeeded. clientData is kept as a raw
    // pointer, so it has to stay valid for as long as the procedure can run.
    outProcID = reinterpret_cast<AudioDeviceIOProcID>(id);
    return noErr;
}

OSStatus SimulatedAudioHardware::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
    // Waits for a running cycle, so after a successful return the procedure is no longer in use
    // and its client data can be released. A procedure must not destroy or stop itself from inside
    // its own call, since the cycle holds this lock.
    std::lock_guard io(ioMutex);
    std::lock_guard guard(mutex);
    record("destroyIOProcID");
    if (OSStatus status = forced(Operation::destroyIOProcID)) return status;
    auto found = ioProcs.find(reinterpret_cast<uintptr_t>(procID));
    if (found == ioProcs.end() || found->second.device != device) return kAudioHardwareIllegalOperationError;
    ioProcs.erase(found);
    return noErr;
}

OSStatus SimulatedAudioHardware::deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::lock_guard guard(mutex);
    record("deviceStart");
    if (OSStatus status = forced(Operation::deviceStart)) return status;
    auto found = ioProcs.find(reinterpret_cast<uintptr_t>(procID));
    // A handle is valid just for the device it was created on; with another device the call is
    // refused, as in deviceStop and destroyIOProcID.
    if (found == ioProcs.end() || found->second.device != device) return kAudioHardwareIllegalOperationError;
    found->second.running = true;
    return noErr;
}

OSStatus SimulatedAudioHardware::deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::lock_guard io(ioMutex); // a cycle in progress finishes first
    std::lock_guard guard(mutex);
    record("deviceStop");
    // A forced failure returns before the flag is cleared, so the procedure goes on receiving
    // cycles.
    if (OSStatus status = forced(Operation::deviceStop)) return status;
    auto found = ioProcs.find(reinterpret_cast<uintptr_t>(procID));
    if (found == ioProcs.end() || found->second.device != device) return kAudioHardwareIllegalOperationError;
    found->second.running = false;
    return noErr;
}

void SimulatedAudioHardware::deliverIOCycle(AudioObjectID device, const AudioBufferList& input,
                                            const AudioTimeStamp& time) {
    std::lock_guard io(ioMutex);
    // The running procedures are copied under mutex and called without it, so they can read
    // properties or call deviceStart. One started during a cycle is first called in the next
    // cycle.
    std::vector<IOProc> running;
    {
        std::lock_guard guard(mutex);
        for (const auto& [id, proc] : ioProcs) {
            if (proc.device == device && proc.running) running.push_back(proc);
        }
    }
    for (const auto& proc : running) proc.proc(device, &input, &time, proc.clientData);
}

// Wraps the samples in a single interleaved buffer: 512 frames of 2 channels are 1024 floats, so
// the entry reports 4096 bytes. The vector belongs to this call and delivery is synchronous, so a
// procedure must copy what it wants to keep. The time stamp marks just the sample time as valid.
void SimulatedAudioHardware::deliverIOCycle(AudioObjectID device, std::vector<float> interleaved, uint32_t channels,
                                            double sampleTime) {
    AudioBufferListEntry entry{channels, uint32_t(interleaved.size() * sizeof(float)), interleaved.data()};
    AudioBufferList list{1, &entry};
    AudioTimeStamp time{sampleTime, 0, kAudioTimeStampSampleTimeValid};
    deliverIOCycle(device, list, time);
}

// --- inspection ---

size_t SimulatedAudioHardware::listenerCount(AudioObjectID object, AudioObjectPropertySelector selector) const {
    std::lock_guard guard(mutex);
    auto found = listeners.find({object, selector});
    return found == listeners.end() ? 0 : found->second.size();
}

// Holds the taps created and not yet destroyed, so an empty set after teardown shows that none was
// left behind.
std::set<AudioObjectID> SimulatedAudioHardware::liveTaps() const {
    std::lock_guard guard(mutex);
    std::set<AudioObjectID> ids;
    for (const auto& [id, tap] : taps) ids.insert(id);
    return ids;
}

std::set<AudioObjectID> SimulatedAudioHardware::liveAggregateDevices() const {
    std::lock_guard guard(mutex);
    std::set<AudioObjectID> ids;
    for (const auto& [id, device] : aggregates) ids.insert(id);
    return ids;
}

// Returns a copy of what the caller passed at creation, or nullopt once the device is destroyed or
// if the id is no aggregate.
std::optional<AggregateDeviceDescription> SimulatedAudioHardware::aggregateDescription(AudioObjectID device) const {
    std::lock_guard guard(mutex);
    auto found = aggregates.find(device);
    if (found == aggregates.end()) return std::nullopt;
    return found->second;
}

std::optional<CATapDescription> SimulatedAudioHardware::tapDescription(AudioObjectID tap) const {
    std::lock_guard guard(mutex);
    auto found = taps.find(tap);
    if (found == taps.end()) return std::nullopt;
    return found->second;
}

// Counts across devices and includes stopped procedures; runningIOProcs leaves those out.
size_t SimulatedAudioHardware::liveIOProcs() const {
    std::lock_guard guard(mutex);
    return ioProcs.size();
}

size_t SimulatedAudioHardware::runningIOProcs() const {
    std::lock_guard guard(mutex);
    return size_t(std::count_if(ioProcs.begin(), ioProcs.end(), [](const auto& p) { return p.second.running; }));
}

// Lists tap, aggregate and I/O procedure operations in call order, which lets a test check the
// order of setup and teardown. Property reads and listener changes are not logged.
std::vector<std::string> SimulatedAudioHardware::calls() const {
    std::lock_guard guard(mutex);
    return callLog;
}

} // namespace vopra

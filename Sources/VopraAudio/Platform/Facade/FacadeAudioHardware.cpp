/*
 * Answers property reads from the latest device snapshot or from its own tap and aggregate tables,
 * and turns an output monitor's blocks into I/O procedure calls. Control for system audio runs in
 * order: a tap fixes the format, an aggregate device names that tap by UUID and copies its format,
 * an I/O procedure registered on the aggregate copies it again, and starting the procedure opens a
 * monitor with it. One mutex guards the taps, aggregates, procedures and watched properties.
 * Monitors are opened and stopped, and I/O procedures called, with that mutex released.
 */
#include "Platform/Facade/FacadeAudioHardware.h"

#include <algorithm>

namespace vopra {

namespace {

// Describes packed 32-bit float samples with the channels interleaved. A packet is one frame, so
// bytes per packet and bytes per frame are equal: 2 channels give 4 * 2 = 8 for both.
AudioStreamBasicDescription interleavedFloat(uint32_t rate, uint32_t channels) {
    return AudioStreamBasicDescription{double(rate),
                                       kAudioFormatLinearPCM,
                                       kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
                                       4 * channels,
                                       1,
                                       4 * channels,
                                       channels,
                                       32,
                                       0};
}

// I/O procedures run on whole cycles, as a hardware device's I/O thread does, so their callers are not
// flooded with the few milliseconds a server hands over at a time. 20 ms, like the microphone's buffers.
uint32_t cycleFrames(uint32_t rate) {
    // A fiftieth of a second in whole frames: 48000 gives 960 and 44100 gives 882. A rate below 50
    // divides to 0, so the lower bound keeps a cycle at one frame or more.
    return std::max<uint32_t>(1, rate / 50);
}

} // namespace

// One registered I/O procedure. Its first four data fields are set before it enters the map and
// not written afterwards, so deviceStart reads them without the lock; monitor, starting and
// stopRequested change under the mutex. It is shared so that a start under way keeps it alive
// after a destroy has taken it out of the map.
struct FacadeAudioHardware::IOProc {
    AudioObjectID device = 0;
    AudioDeviceIOProc proc = nullptr;
    void* clientData = nullptr;
    OutputMonitorFormat format;
    std::unique_ptr<OutputMonitor> monitor; // while started
    bool starting = false;                  // a start is opening the monitor, with no lock held
    bool stopRequested = false;             // ... and a stop or destroy came meanwhile
};

FacadeAudioHardware::FacadeAudioHardware(std::shared_ptr<DeviceDirectory> directory,
                                         std::shared_ptr<OutputMonitors> monitors, Executor mainQueue)
    : directory(std::move(directory)), monitors(std::move(monitors)), mainQueue(std::move(mainQueue)) {
    // The member must be named through this->, because the parameter of the same name hides it and
    // has already been moved from. Both callbacks capture a raw this, so the subscription must not
    // outlive the object. Subscribing comes in the body, when every member they use is built.
    subscription = this->directory->subscribe(
        {[this](const std::shared_ptr<const DeviceSnapshot>& snapshot) { devicesChanged(snapshot); },
         [this](bool serverAway) {
             std::lock_guard guard(mutex);
             return serverAway && !watched.empty(); // listeners want the server back
         }});
}

FacadeAudioHardware::~FacadeAudioHardware() {
    // Unsubscribing comes first, before the state that the callbacks use is taken apart.
    directory->unsubscribe(subscription);
    std::vector<std::unique_ptr<OutputMonitor>> running;
    {
        std::lock_guard guard(mutex);
        for (auto& [id, proc] : procs) {
            // Only started procedures hold a monitor. Moving it out under the lock lets it be
            // stopped below with the lock released.
            if (proc->monitor) running.push_back(std::move(proc->monitor));
        }
    }
    for (auto& monitor : running)
        monitor->stop();
}

uint32_t FacadeAudioHardware::transportType(DeviceTransport transport) {
    switch (transport) {
    case DeviceTransport::builtIn:
        return kAudioDeviceTransportTypeBuiltIn;
    case DeviceTransport::usb:
        return kAudioDeviceTransportTypeUSB;
    case DeviceTransport::bluetooth:
        return kAudioDeviceTransportTypeBluetooth;
    case DeviceTransport::virtualDevice:
        return kAudioDeviceTransportTypeVirtual;
    }
    // Reached only by a value that matches no enumerator. With no default in the switch, a
    // compiler can warn when a new transport is added but not mapped here.
    return kAudioDeviceTransportTypeUnknown;
}

OSStatus FacadeAudioHardware::statusFor(const BackendError& error) {
    switch (error.kind) {
    case BackendError::Kind::unavailable:
        return kAudioHardwareNotRunningError;
    case BackendError::Kind::notFound:
        return kAudioHardwareBadDeviceError;
    case BackendError::Kind::refused:
        return kAudioDevicePermissionsError;
    case BackendError::Kind::failed:
        return kAudioHardwareUnspecifiedError;
    }
    return kAudioHardwareUnspecifiedError;
}

// --- properties and listeners ---

OSStatus FacadeAudioHardware::read(const DeviceSnapshot& snapshot, AudioObjectID object,
                                   AudioObjectPropertySelector selector, AudioPropertyValue& outValue) {
    if (object == kAudioObjectSystemObject) {
        if (selector == kAudioHardwarePropertyDefaultInputDevice) {
            const auto* device = snapshot.defaultInput();
            // Having no default device is a successful read of 0, not an error, so listeners see a
            // default disappear as an ordinary change of value.
            outValue = device ? device->id : uint32_t(0);
            return noErr;
        }
        if (selector == kAudioHardwarePropertyDefaultOutputDevice) {
            const auto* device = snapshot.defaultOutput();
            outValue = device ? device->id : uint32_t(0);
            return noErr;
        }
        return kAudioHardwareUnknownPropertyError;
    }
    const auto* device = snapshot.find(object);
    // An object that left the snapshot gives a bad object status, while a known object asked for
    // something unsupported gives unknown property. devicesChanged compares these statuses, so an
    // unplugged device counts as a change.
    if (!device) return kAudioHardwareBadObjectError;
    switch (selector) {
    case kAudioObjectPropertyName:
        outValue = device->description;
        return noErr;
    case kAudioDevicePropertyDeviceUID:
        outValue = device->name;
        return noErr;
    case kAudioDevicePropertyNominalSampleRate:
        outValue = double(device->rate);
        return noErr;
    case kAudioDevicePropertyTransportType:
        outValue = transportType(device->transport);
        return noErr;
    case kAudioDevicePropertyDeviceIsRunningSomewhere:
        // Sources and sinks learn this differently: a source from whether the snapshot shows it
        // being recorded, a sink from its own running flag. The result is stored as 0 or 1 in a
        // uint32_t.
        outValue = uint32_t(device->isSource ? snapshot.isRecordedFrom(*device) : device->running);
        return noErr;
    default:
        return kAudioHardwareUnknownPropertyError;
    }
}

// Three outcomes: nullopt means the object is neither a tap nor an aggregate and the caller should
// ask the snapshot; noErr means outValue is filled; an error means the object is ours but lacks
// that property. Callers must therefore test whether there is a result, not whether it succeeded.
std::optional<OSStatus> FacadeAudioHardware::readOwn(AudioObjectID object,
                                                     AudioObjectPropertySelector selector,
                                                     AudioPropertyValue& outValue) const {
    if (auto tap = taps.find(object); tap != taps.end()) {
        switch (selector) {
        case kAudioTapPropertyUID:
        case kAudioDevicePropertyDeviceUID:
            outValue = tap->second.description.uuid;
            return noErr;
        case kAudioTapPropertyFormat:
            // The format recorded when the tap was created, not the server's present one, so it
            // agrees with what aggregates and I/O procedures made from this tap use.
            outValue = interleavedFloat(tap->second.format.rate, tap->second.format.channels);
            return noErr;
        case kAudioObjectPropertyName:
            outValue = std::string("System audio tap");
            return noErr;
        default:
            return kAudioHardwareUnknownPropertyError;
        }
    }
    if (auto aggregate = aggregates.find(object); aggregate != aggregates.end()) {
        switch (selector) {
        case kAudioObjectPropertyName:
            outValue = aggregate->second.description.name;
            return noErr;
        case kAudioDevicePropertyDeviceUID:
            outValue = aggregate->second.description.uid;
            return noErr;
        case kAudioDevicePropertyNominalSampleRate:
            outValue = double(aggregate->second.format.rate);
            return noErr;
        case kAudioDevicePropertyTransportType:
            outValue = kAudioDeviceTransportTypeAggregate;
            return noErr;
        default:
            return kAudioHardwareUnknownPropertyError;
        }
    }
    return std::nullopt;
}

OSStatus FacadeAudioHardware::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                              AudioPropertyValue& outValue) {
    {
        std::lock_guard guard(mutex);
        // Our own objects are tried first, so they can be read even when there is no snapshot. An
        // error from readOwn is final and does not fall through to the directory.
        if (auto own = readOwn(object, address.mSelector, outValue)) return *own;
    }
    const auto snapshot = directory->current();
    if (!snapshot) return kAudioHardwareNotRunningError;
    return read(*snapshot, object, address.mSelector, outValue);
}

OSStatus FacadeAudioHardware::addPropertyListener(AudioObjectID object,
                                                  const AudioObjectPropertyAddress& address,
                                                  AudioObjectPropertyListenerBlock listener) {
    const Key key{object, address.mSelector};
    {
        std::lock_guard guard(mutex);
        AudioPropertyValue ignored;
        // Any result, even an unknown property, means the object is ours, so the listener is
        // accepted without a snapshot or a stored value to compare with.
        if (readOwn(object, address.mSelector, ignored)) {
            watched[key].listeners.push_back(std::move(listener)); // ours never change
            return noErr;
        }
    }
    const auto snapshot = directory->current();
    if (!snapshot) return kAudioHardwareNotRunningError;
    // Only the object must exist. A property it does not support is still accepted, with the error
    // kept as the status that later snapshots are compared to.
    if (object != kAudioObjectSystemObject && !snapshot->find(object)) return kAudioHardwareBadObjectError;
    std::lock_guard guard(mutex);
    auto& entry = watched[key];
    // Only the first listener sets the value that changes are measured against. Were 48000 stored
    // and a second listener to overwrite it with 44100 before devicesChanged had run, the
    // comparison there would find no difference and the first listener would never hear of the
    // change.
    if (entry.listeners.empty()) entry.status = read(*snapshot, object, address.mSelector, entry.value);
    entry.listeners.push_back(std::move(listener));
    return noErr;
}

OSStatus FacadeAudioHardware::removePropertyListener(AudioObjectID object,
                                                     const AudioObjectPropertyAddress& address,
                                                     const AudioObjectPropertyListenerBlock& listener) {
    std::lock_guard guard(mutex);
    auto found = watched.find({object, address.mSelector});
    if (found == watched.end()) return kAudioHardwareIllegalOperationError;
    auto& list = found->second.listeners;
    // Finds the first equal block. A listener added twice is listed and called twice, and needs
    // two removals.
    auto it = std::find(list.begin(), list.end(), listener);
    if (it == list.end()) return kAudioHardwareIllegalOperationError;
    list.erase(it);
    // An entry lives only while it has listeners. Dropping it discards the stored value, so a
    // later listener starts from a fresh one, and it lets watched become empty, which the
    // subscription's second callback reads as nobody wanting the server back.
    if (list.empty()) watched.erase(found);
    return noErr;
}

void FacadeAudioHardware::devicesChanged(const std::shared_ptr<const DeviceSnapshot>& snapshot) {
    if (!snapshot) return; // the server went away; the directory's retries bring it back
    // Calls are gathered under the lock and posted after it is released.
    std::vector<std::pair<AudioObjectPropertyListenerBlock, AudioObjectPropertySelector>> calls;
    {
        std::lock_guard guard(mutex);
        for (auto& [key, entry] : watched) {
            // Taps and aggregates are not in the directory's snapshot, so reading them there would
            // give a bad object status and a false change.
            if (taps.count(key.first) || aggregates.count(key.first)) continue;
            AudioPropertyValue value;
            const OSStatus status = read(*snapshot, key.first, key.second, value);
            // Values count only when the read succeeded. A device that vanishes goes from noErr to
            // a bad object status and is announced once; later snapshots with the same error stay
            // quiet, and its return is announced again.
            if (status == entry.status && (status != noErr || value == entry.value)) continue;
            entry.status = status;
            entry.value = value;
            for (const auto& listener : entry.listeners)
                calls.emplace_back(listener, key.second);
        }
    }
    for (auto& [listener, selector] : calls) {
        asio::post(mainQueue, [listener, selector] {
            const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                                     kAudioObjectPropertyElementMain};
            (*listener)(1, &address);
        });
    }
}

// --- taps and aggregate devices ---

OSStatus FacadeAudioHardware::createProcessTap(const CATapDescription& description, AudioObjectID& outTapID) {
    // Only "everything that plays" can be tapped: the server mixes before we see it.
    if (!description.exclusive || !description.processes.empty())
        return kAudioHardwareUnsupportedOperationError;
    // The format is asked for before the mutex is taken, so other calls are not held up meanwhile.
    // It is then fixed for the life of the tap.
    auto format = monitors->currentFormat(description.mono);
    if (!format) return statusFor(format.error());
    Tap tap{description, *format};
    // An aggregate device finds its tap by UUID, so a tap created without one is given one that
    // tapDescription can report.
    if (tap.description.uuid.empty()) tap.description.uuid = makeUUIDString();
    const AudioObjectID id = directory->makeObjectID();
    std::lock_guard guard(mutex);
    taps.emplace(id, std::move(tap));
    outTapID = id;
    return noErr;
}

OSStatus FacadeAudioHardware::destroyProcessTap(AudioObjectID tapID) {
    std::lock_guard guard(mutex);
    // Aggregates made from this tap are left alone: they hold their own copy of the format and do
    // not look the tap up again.
    return taps.erase(tapID) ? noErr : kAudioHardwareBadObjectError;
}

OSStatus FacadeAudioHardware::createAggregateDevice(const AggregateDeviceDescription& description,
                                                    AudioObjectID& outDeviceID) {
    std::lock_guard guard(mutex);
    // Exactly one tap is required, as an aggregate has a single format, taken from that tap.
    if (description.taps.size() != 1) return kAudioHardwareIllegalOperationError;
    auto tap = std::find_if(taps.begin(), taps.end(), [&](const auto& entry) {
        return entry.second.description.uuid == description.taps[0];
    });
    if (tap == taps.end()) return kAudioHardwareBadObjectError;
    const AudioObjectID id = directory->makeObjectID();
    aggregates.emplace(id, Aggregate{description, tap->second.format});
    outDeviceID = id;
    return noErr;
}

OSStatus FacadeAudioHardware::destroyAggregateDevice(AudioObjectID deviceID) {
    std::vector<std::unique_ptr<OutputMonitor>> running;
    {
        std::lock_guard guard(mutex);
        if (!aggregates.erase(deviceID)) return kAudioHardwareBadObjectError;
        for (auto it = procs.begin(); it != procs.end();) {
            if (it->second->device != deviceID) {
                ++it;
                continue;
            }
            // A start that is still opening its monitor has nothing to move out yet. It holds its
            // own reference to the registration, so this flag reaches it even after the erase
            // below, and it then stops the monitor itself.
            it->second->stopRequested = true;
            if (it->second->monitor) running.push_back(std::move(it->second->monitor));
            it = procs.erase(it);
        }
    }
    // Stopped with the mutex released, so that an I/O procedure calling back into this object is
    // not blocked on a lock held by the thread stopping it.
    for (auto& monitor : running)
        monitor->stop();
    return noErr;
}

// --- I/O procedures ---

std::shared_ptr<FacadeAudioHardware::IOProc> FacadeAudioHardware::findProc(AudioObjectID device,
                                                                           AudioDeviceIOProcID procID) const {
    // Call with the mutex held. An ID paired with the wrong device counts as not found, so one
    // device's procedure cannot be started, stopped or destroyed through another.
    auto found = procs.find(procID);
    if (found == procs.end() || found->second->device != device) return nullptr;
    return found->second;
}

OSStatus FacadeAudioHardware::createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                             AudioDeviceIOProcID& outProcID) {
    std::lock_guard guard(mutex);
    auto aggregate = aggregates.find(device);
    // I/O procedures exist only on our aggregate devices; sources and sinks from the directory are
    // refused here.
    if (aggregate == aggregates.end()) return kAudioHardwareBadDeviceError;
    auto registration = std::make_shared<IOProc>();
    registration->device = device;
    registration->proc = proc;
    registration->clientData = clientData;
    registration->format = aggregate->second.format;
    // The ID is the registration's address, unique for as long as the map keeps the object alive.
    // It serves only as a key and is not turned back into a pointer. It must be taken before the
    // move below empties the pointer.
    outProcID = reinterpret_cast<AudioDeviceIOProcID>(registration.get());
    procs.emplace(outProcID, std::move(registration));
    return noErr;
}

OSStatus FacadeAudioHardware::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::unique_ptr<OutputMonitor> running;
    {
        std::lock_guard guard(mutex);
        auto proc = findProc(device, procID);
        if (!proc) return kAudioHardwareIllegalOperationError;
        // Tells a start in progress to give up its monitor, which is not stored here yet. An
        // already running monitor is taken out and stopped once the lock is released.
        proc->stopRequested = true;
        running = std::move(proc->monitor);
        procs.erase(procID);
    }
    if (running) running->stop();
    return noErr;
}

OSStatus FacadeAudioHardware::deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::shared_ptr<IOProc> proc;
    {
        std::lock_guard guard(mutex);
        proc = findProc(device, procID);
        if (!proc) return kAudioHardwareIllegalOperationError;
        // Starting is idempotent: one registration has at most one monitor, and a second start
        // does not open another.
        if (proc->monitor || proc->starting) return noErr;
        proc->starting = true;
        proc->stopRequested = false;
    }
    // The monitor is opened with no lock of ours held: opening waits on the server.
    auto monitor = monitors->make(proc->format, cycleFrames(proc->format.rate));
    // Copies what it needs rather than capturing the registration. The registration owns the
    // monitor, so a monitor whose callback owned the registration would keep both alive in a
    // cycle. It also lets blocks be delivered without our mutex.
    const auto deliver = [device, fn = proc->proc,
                          clientData = proc->clientData](const OutputMonitorBlock& block) {
        // One buffer holds all channels interleaved, its size in bytes: 960 frames of 2 channels
        // make 960 * 2 * 4 = 7680. The entry and the list live on the stack, so an I/O procedure
        // must not keep pointers to them after it returns.
        AudioBufferListEntry entry{block.channels,
                                   uint32_t(size_t(block.frames) * block.channels * sizeof(float)),
                                   const_cast<float*>(block.samples)};
        AudioBufferList list{1, &entry};
        // A host time of 0 means there is none, so its valid flag is left out and only the sample
        // time is marked valid.
        const AudioTimeStamp time{block.sampleTime, block.hostTime,
                                  kAudioTimeStampSampleTimeValid |
                                      (block.hostTime ? kAudioTimeStampHostTimeValid : 0u)};
        fn(device, &list, &time, clientData);
    };
    const BackendStatus started = monitor->start(deliver);
    bool keep = false;
    {
        std::lock_guard guard(mutex);
        proc->starting = false;
        // Deciding and storing under one lock leaves no gap: a stop or destroy either came earlier
        // and set stopRequested, or comes later and finds the monitor to take.
        keep = started.ok() && !proc->stopRequested;
        if (keep) proc->monitor = std::move(monitor);
    }
    if (!started) return statusFor(started.error());
    // The monitor was not moved into the registration, so this call still owns it and must stop
    // it. The start still reports success, since the opening itself worked.
    if (!keep) monitor->stop(); // stopped or destroyed meanwhile
    return noErr;
}

OSStatus FacadeAudioHardware::deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::unique_ptr<OutputMonitor> running;
    {
        std::lock_guard guard(mutex);
        auto proc = findProc(device, procID);
        if (!proc) return kAudioHardwareIllegalOperationError;
        // The flag matters only while a start is under way. Stopping an idle procedure changes
        // nothing and returns noErr, and the registration stays, so it can be started again with a
        // new monitor.
        if (proc->starting) proc->stopRequested = true;
        running = std::move(proc->monitor);
    }
    if (running) running->stop();
    return noErr;
}

// --- inspection ---

size_t FacadeAudioHardware::listenerCount(AudioObjectID object, AudioObjectPropertySelector selector) const {
    std::lock_guard guard(mutex);
    auto found = watched.find({object, selector});
    return found == watched.end() ? 0 : found->second.listeners.size();
}

std::set<AudioObjectID> FacadeAudioHardware::liveTaps() const {
    std::lock_guard guard(mutex);
    std::set<AudioObjectID> ids;
    for (const auto& [id, tap] : taps)
        ids.insert(id);
    return ids;
}

std::set<AudioObjectID> FacadeAudioHardware::liveAggregateDevices() const {
    std::lock_guard guard(mutex);
    std::set<AudioObjectID> ids;
    for (const auto& [id, aggregate] : aggregates)
        ids.insert(id);
    return ids;
}

std::optional<CATapDescription> FacadeAudioHardware::tapDescription(AudioObjectID tap) const {
    std::lock_guard guard(mutex);
    auto found = taps.find(tap);
    if (found == taps.end()) return std::nullopt;
    // Returns a copy, including a UUID generated at creation, that stays valid after the tap is
    // destroyed.
    return found->second.description;
}

std::optional<AggregateDeviceDescription>
FacadeAudioHardware::aggregateDescription(AudioObjectID device) const {
    std::lock_guard guard(mutex);
    auto found = aggregates.find(device);
    if (found == aggregates.end()) return std::nullopt;
    return found->second.description;
}

size_t FacadeAudioHardware::liveIOProcs() const {
    std::lock_guard guard(mutex);
    // Counts registrations whether started or not; runningIOProcs counts the started ones.
    return procs.size();
}

size_t FacadeAudioHardware::runningIOProcs(std::optional<AudioObjectID> device) const {
    std::lock_guard guard(mutex);
    return size_t(std::count_if(procs.begin(), procs.end(), [&](const auto& entry) {
        // Having a monitor is what counts as running, so a procedure whose start is still opening
        // one is not included.
        return entry.second->monitor && (!device || entry.second->device == *device);
    }));
}

void FacadeAudioHardware::callStartedIOProcs(AudioObjectID device, const AudioBufferList& list,
                                             const AudioTimeStamp& time) const {
    // The function and client data pairs are copied under the lock and called after it, so an I/O
    // procedure may call back into this object without deadlocking on the mutex.
    std::vector<std::pair<AudioDeviceIOProc, void*>> started;
    {
        std::lock_guard guard(mutex);
        for (const auto& [id, proc] : procs) {
            if (proc->device == device && proc->monitor) started.emplace_back(proc->proc, proc->clientData);
        }
    }
    for (const auto& [proc, clientData] : started)
        proc(device, &list, &time, clientData);
}

} // namespace vopra

// CoreAudioTypes.h still declares the media services' error under the name PlatformError.h uses; this
// file needs only the latter.
#define PlatformError MediaServicesPlatformError
#include "Platform/CoreAudioTypes.h"
#undef PlatformError

#include "Platform/Linux/PulseAudioHardware.h"

#include "Platform/Linux/PulseOutputMonitor.h"

#include <algorithm>

namespace vopra {

namespace {

// Packed linear PCM, where a packet is one frame: stereo gives 4 * 2 = 8 bytes per packet and per
// frame, 2 channels of 32 bits.
AudioStreamBasicDescription interleavedFloat(uint32_t rate, uint32_t channels) {
    return AudioStreamBasicDescription{double(rate), kAudioFormatLinearPCM,
                                       kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
                                       4 * channels, 1, 4 * channels, channels, 32, 0};
}

// A missing key reads as an empty string, so the comparisons in transportType simply fail to
// match.
std::string property(const PulseDevice& device, const char* key) {
    auto found = device.properties.find(key);
    return found == device.properties.end() ? std::string() : found->second;
}

} // namespace

// One registered I/O procedure. Its address serves as the AudioDeviceIOProcID, and it is shared so
// that deviceStart and deviceStop can keep it alive after releasing the mutex, even if another
// thread destroys the registration meanwhile.
struct PulseAudioHardware::IOProc {
    AudioObjectID device = 0;
    AudioDeviceIOProc proc = nullptr;
    void* clientData = nullptr;
    // Declared last and so destroyed first, while the fields that deliver reads still exist.
    std::unique_ptr<OutputMonitor> monitor;

    // Wraps the block without copying its samples. The list and time stamp are on the stack, so
    // the procedure may use them only during the call. A block of 960 stereo frames is described
    // as 960 * 2 * 4 = 7680 bytes.
    void deliver(const OutputMonitorBlock& block) const {
        AudioBufferListEntry entry{block.channels, uint32_t(size_t(block.frames) * block.channels * sizeof(float)),
                                   const_cast<float*>(block.samples)};
        AudioBufferList list{1, &entry};
        AudioTimeStamp time{block.sampleTime, block.hostTime,
                            kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid};
        proc(device, &list, &time, clientData);
    }
};

// The server hands over whatever it has, often a few milliseconds at a time; the procedure runs on whole
// cycles, as a hardware device's I/O thread does, so its callers are not flooded with tiny buffers. 20 ms,
// like the microphone's buffers: a shorter fragment also makes the server run the whole output device at
// that latency, waking it (and us) more often.
static constexpr uint32_t cycleMicroseconds = 20'000;
// 48000 Hz gives 960 frames and 44100 Hz gives 882. The product is taken in 64 bits because it
// would overflow 32 bits above 214748 Hz, and rates under 50 Hz are raised to one frame.
static uint32_t cycleFrames(uint32_t rate) { return std::max<uint32_t>(1, uint32_t(uint64_t(rate) * cycleMicroseconds / 1'000'000)); }

PulseAudioHardware::PulseAudioHardware(std::shared_ptr<PulseDeviceDirectory> directory, Executor mainQueue)
    : directory(std::move(directory)), connection(this->directory->connection()),
      monitors(std::make_unique<PulseOutputMonitors>(this->directory)), mainQueue(std::move(mainQueue)) {
    // Subscribing comes last, when the mutex and maps that the callbacks use are already
    // constructed. Both callbacks hold a bare this, so the destructor has to unsubscribe before
    // anything else.
    subscription = this->directory->subscribe(
        {[this](const std::shared_ptr<const PulseSnapshot>& snapshot) { serverChanged(snapshot); },
         [this](bool serverAway) { return wantsRetry(serverAway); }});
}

PulseAudioHardware::~PulseAudioHardware() {
    directory->unsubscribe(subscription);
    procs.clear(); // their monitors stop
}

// The bus decides first, and the form factor and driver are consulted only when it settles
// nothing. A USB device is thus reported as USB even if its form factor says internal.
uint32_t PulseAudioHardware::transportType(const PulseDevice& device) {
    const std::string bus = property(device, "device.bus");
    if (bus == "usb") return kAudioDeviceTransportTypeUSB;
    if (bus == "bluetooth") return kAudioDeviceTransportTypeBluetooth;
    if (bus == "pci" || bus == "isa" || bus == "platform" || property(device, "device.form_factor") == "internal") {
        return kAudioDeviceTransportTypeBuiltIn;
    }
    // Hardware the server drives directly is built in; null sinks, remaps and filters are virtual.
    if (property(device, "device.api") == "alsa" && property(device, "device.class") == "sound") {
        return kAudioDeviceTransportTypeBuiltIn;
    }
    return kAudioDeviceTransportTypeVirtual;
}

// Answers from the given snapshot alone, without the mutex or the maps of taps and aggregates.
// serverChanged can therefore call it with the mutex held and getPropertyData without it.
OSStatus PulseAudioHardware::read(const PulseSnapshot& snapshot, AudioObjectID object,
                                  AudioObjectPropertySelector selector, AudioPropertyValue& outValue) {
    if (object == kAudioObjectSystemObject) {
        if (selector == kAudioHardwarePropertyDefaultInputDevice) {
            const auto* device = snapshot.defaultInput();
            // Having no default device is a value, 0, not an error, so losing the last input
            // reaches listeners as an ordinary change.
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
    if (!device) return kAudioHardwareBadObjectError;
    switch (selector) {
    case kAudioObjectPropertyName: outValue = device->description; return noErr;
    case kAudioDevicePropertyDeviceUID: outValue = device->name; return noErr;
    case kAudioDevicePropertyNominalSampleRate: outValue = double(device->rate); return noErr;
    case kAudioDevicePropertyTransportType: outValue = transportType(*device); return noErr;
    case kAudioDevicePropertyDeviceIsRunningSomewhere:
        // A source counts as running when something records from it; a sink uses its own running
        // flag.
        outValue = uint32_t(device->isSource ? snapshot.isRecordedFrom(*device) : device->running);
        return noErr;
    default: return kAudioHardwareUnknownPropertyError;
    }
}

// Answers for taps and aggregates, which the server does not know. An empty result means the
// object is not ours and the snapshot should be asked; any status, even an error, is final. The
// caller must hold the mutex.
std::optional<OSStatus> PulseAudioHardware::readOwn(AudioObjectID object, AudioObjectPropertySelector selector,
                                                    AudioPropertyValue& outValue) const {
    if (auto tap = taps.find(object); tap != taps.end()) {
        switch (selector) {
        case kAudioTapPropertyUID:
        case kAudioDevicePropertyDeviceUID: outValue = tap->second.description.uuid; return noErr;
        case kAudioTapPropertyFormat: outValue = interleavedFloat(tap->second.rate, tap->second.channels); return noErr;
        case kAudioObjectPropertyName: outValue = std::string("System audio tap"); return noErr;
        default: return kAudioHardwareUnknownPropertyError;
        }
    }
    if (auto aggregate = aggregates.find(object); aggregate != aggregates.end()) {
        switch (selector) {
        case kAudioObjectPropertyName: outValue = aggregate->second.description.name; return noErr;
        case kAudioDevicePropertyDeviceUID: outValue = aggregate->second.description.uid; return noErr;
        case kAudioDevicePropertyNominalSampleRate: outValue = double(aggregate->second.rate); return noErr;
        case kAudioDevicePropertyTransportType: outValue = kAudioDeviceTransportTypeAggregate; return noErr;
        default: return kAudioHardwareUnknownPropertyError;
        }
    }
    return std::nullopt;
}

OSStatus PulseAudioHardware::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             AudioPropertyValue& outValue) {
    {
        std::lock_guard guard(mutex);
        // Our own objects come first, so taps and aggregates stay readable while the server is
        // away.
        if (auto own = readOwn(object, address.mSelector, outValue)) return *own;
    }
    const auto snapshot = directory->current();
    if (!snapshot) return kAudioHardwareNotRunningError;
    return read(*snapshot, object, address.mSelector, outValue);
}

OSStatus PulseAudioHardware::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                 AudioObjectPropertyListenerBlock listener) {
    // Scope and element are not part of the key: listeners for the same object and selector share
    // one entry whatever scope they asked for.
    const Key key{object, address.mSelector};
    {
        std::lock_guard guard(mutex);
        AudioPropertyValue ignored;
        if (readOwn(object, address.mSelector, ignored)) {
            watched[key].listeners.push_back(std::move(listener)); // ours never change
            return noErr;
        }
    }
    const auto snapshot = directory->current();
    if (!snapshot) return kAudioHardwareNotRunningError;
    if (object != kAudioObjectSystemObject && !snapshot->find(object)) return kAudioHardwareBadObjectError;
    std::lock_guard guard(mutex);
    auto& entry = watched[key];
    // Only the first listener records the baseline. Reading it again for a later one could absorb
    // a change that serverChanged has yet to report to the earlier ones. A failed read is stored
    // as well, so the property becoming readable counts as a change.
    if (entry.listeners.empty()) entry.status = read(*snapshot, object, address.mSelector, entry.value);
    entry.listeners.push_back(std::move(listener));
    return noErr;
}

OSStatus PulseAudioHardware::removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                    const AudioObjectPropertyListenerBlock& listener) {
    std::lock_guard guard(mutex);
    auto found = watched.find({object, address.mSelector});
    if (found == watched.end()) return kAudioHardwareIllegalOperationError;
    auto& list = found->second.listeners;
    // Removes one match only, so a listener added twice has to be removed twice.
    auto it = std::find(list.begin(), list.end(), listener);
    if (it == list.end()) return kAudioHardwareIllegalOperationError;
    list.erase(it);
    // Dropping the empty entry lets wantsRetry turn false once nobody listens, and makes the next
    // listener start from a fresh baseline.
    if (list.empty()) watched.erase(found);
    return noErr;
}

// Asks for reconnection attempts only while the server is away and at least one listener would
// want to hear of its return.
bool PulseAudioHardware::wantsRetry(bool serverAway) {
    std::lock_guard guard(mutex);
    return serverAway && !watched.empty();
}

// After each re-read: listeners whose property changed are called on the main queue.
void PulseAudioHardware::serverChanged(const std::shared_ptr<const PulseSnapshot>& snapshot) {
    if (!snapshot) return; // the server went away; the retries bring it back

    std::vector<std::pair<AudioObjectPropertyListenerBlock, AudioObjectPropertySelector>> calls;
    {
        std::lock_guard guard(mutex);
        for (auto& [key, entry] : watched) {
            // The snapshot has no entry for our own objects, so reading them there would report
            // them as bad objects and call their listeners for nothing.
            if (taps.count(key.first) || aggregates.count(key.first)) continue;
            AudioPropertyValue value;
            const OSStatus status = read(*snapshot, key.first, key.second, value);
            // Values are compared only when both reads succeeded, since a failed read leaves the
            // value unset. An unplugged device goes from noErr to an error and is reported once;
            // the next re-read gives the same error and stays silent.
            if (status == entry.status && (status != noErr || value == entry.value)) continue;
            entry.status = status;
            entry.value = value;
            for (const auto& listener : entry.listeners) calls.emplace_back(listener, key.second);
        }
    }
    // Listeners run later on the main queue, without the mutex, so they may add or remove
    // listeners themselves. Each posted call holds its own copy of the listener and still arrives
    // if the listener is removed in between.
    for (auto& [listener, selector] : calls) {
        asio::post(mainQueue, [listener, selector] {
            // Built inside the posted call so that the pointer handed to the listener is valid
            // while it runs. It carries the global scope and main element whatever the listener
            // registered with.
            const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                                     kAudioObjectPropertyElementMain};
            (*listener)(1, &address);
        });
    }
}

// --- taps and aggregate devices ---

OSStatus PulseAudioHardware::createProcessTap(const CATapDescription& description, AudioObjectID& outTapID) {
    // Only "everything that plays" can be tapped: the server mixes before we see it.
    if (!description.exclusive || !description.processes.empty()) return kAudioHardwareUnsupportedOperationError;
    const auto snapshot = directory->current();
    if (!snapshot) return kAudioHardwareNotRunningError;
    const auto* sink = snapshot->defaultOutput();
    if (!sink) return kAudioHardwareBadDeviceError;
    // The format is fixed here from the current default output and does not follow later changes.
    // A stereo sink gives 2 channels, or 1 if the description asks for mono; a sink reporting 0
    // channels is treated as having 1.
    Tap tap{description, sink->rate, description.mono ? 1u : std::max<uint32_t>(sink->channels, 1)};
    // createAggregateDevice finds a tap by this identifier, so each tap needs one even when the
    // caller gave none.
    if (tap.description.uuid.empty()) tap.description.uuid = makeUUIDString();
    const AudioObjectID id = connection.makeObjectID();
    std::lock_guard guard(mutex);
    taps.emplace(id, std::move(tap));
    outTapID = id;
    return noErr;
}

OSStatus PulseAudioHardware::destroyProcessTap(AudioObjectID tapID) {
    std::lock_guard guard(mutex);
    // Aggregates made from the tap hold copies of its rate and channel count, so they stay usable
    // after it is gone.
    return taps.erase(tapID) ? noErr : kAudioHardwareBadObjectError;
}

OSStatus PulseAudioHardware::createAggregateDevice(const AggregateDeviceDescription& description,
                                                   AudioObjectID& outDeviceID) {
    std::lock_guard guard(mutex);
    // An aggregate takes its rate and channel count from its tap, so it must name exactly one.
    if (description.taps.size() != 1) return kAudioHardwareIllegalOperationError;
    auto tap = std::find_if(taps.begin(), taps.end(),
                            [&](const auto& entry) { return entry.second.description.uuid == description.taps[0]; });
    if (tap == taps.end()) return kAudioHardwareBadObjectError;
    const AudioObjectID id = connection.makeObjectID();
    aggregates.emplace(id, Aggregate{description, tap->second.rate, tap->second.channels});
    outDeviceID = id;
    return noErr;
}

OSStatus PulseAudioHardware::destroyAggregateDevice(AudioObjectID deviceID) {
    // Released after our lock: a monitor's end waits for its subscriber, which may be waiting for a
    // subscriber of ours.
    std::vector<std::shared_ptr<IOProc>> released;
    // The guard is declared after the vector and so is destroyed first: the mutex is already free
    // when the registrations go. Swapping the two declarations would end the monitors under the
    // lock.
    std::lock_guard guard(mutex);
    if (!aggregates.erase(deviceID)) return kAudioHardwareBadObjectError;
    for (auto it = procs.begin(); it != procs.end();) {
        if (it->second->device != deviceID) {
            ++it;
            continue;
        }
        // Moved out before the erase, which would otherwise destroy the registration, and with it
        // the monitor, right here.
        released.push_back(std::move(it->second));
        it = procs.erase(it);
    }
    return noErr;
}

// --- I/O procedures ---

OSStatus PulseAudioHardware::createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                            AudioDeviceIOProcID& outProcID) {
    std::lock_guard guard(mutex);
    auto aggregate = aggregates.find(device);
    // Procedures attach to aggregates only; a plain device or a bare tap is refused.
    if (aggregate == aggregates.end()) return kAudioHardwareBadDeviceError;
    auto registration = std::make_shared<IOProc>();
    registration->device = device;
    registration->proc = proc;
    registration->clientData = clientData;
    const uint32_t rate = aggregate->second.rate;
    // Only creates the monitor, with the aggregate's format and 20 ms cycles; nothing is delivered
    // until deviceStart.
    registration->monitor = monitors->make({rate, aggregate->second.channels}, cycleFrames(rate));
    // Taken before the registration is moved into the map, which empties the local pointer. The
    // address stays unique for as long as the registration lives.
    outProcID = reinterpret_cast<AudioDeviceIOProcID>(registration.get());
    procs.emplace(outProcID, std::move(registration));
    return noErr;
}

OSStatus PulseAudioHardware::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::shared_ptr<IOProc> released; // after our lock, as in destroyAggregateDevice
    std::lock_guard guard(mutex);
    auto found = procs.find(procID);
    // The device must match as well, so a valid procedure ID passed with the wrong device is
    // refused and its registration is left alone.
    if (found == procs.end() || found->second->device != device) return kAudioHardwareIllegalOperationError;
    released = std::move(found->second);
    procs.erase(found);
    return noErr;
}

OSStatus PulseAudioHardware::deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::shared_ptr<IOProc> proc;
    {
        std::lock_guard guard(mutex);
        auto found = procs.find(procID);
        if (found == procs.end() || found->second->device != device) return kAudioHardwareIllegalOperationError;
        // This copy keeps the registration alive once the mutex is released, so starting the
        // monitor neither blocks other calls nor races with its destruction.
        proc = found->second;
    }
    const IOProc* target = proc.get(); // the registration owns the monitor, which stops before it goes
    // A shared pointer in the callback would let the monitor hold its own owner, a cycle that
    // would keep both alive.
    const PlatformStatus status = proc->monitor->start([target](const OutputMonitorBlock& block) { target->deliver(block); });
    if (status) return noErr;
    // A missing device gets its own status; every other failure is reported as the audio system
    // not running.
    return status.error().kind == PlatformError::Kind::notFound ? kAudioHardwareBadDeviceError
                                                                : kAudioHardwareNotRunningError;
}

OSStatus PulseAudioHardware::deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::shared_ptr<IOProc> proc;
    {
        std::lock_guard guard(mutex);
        auto found = procs.find(procID);
        if (found == procs.end() || found->second->device != device) return kAudioHardwareIllegalOperationError;
        proc = found->second;
    }
    // Called with the mutex released, because stopping may have to wait for a procedure that is
    // itself calling into this class. The registration stays in the map, so its ID remains valid
    // until it is destroyed.
    proc->monitor->stop();
    return noErr;
}

} // namespace vopra

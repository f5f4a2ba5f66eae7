#pragma once
// The audio hardware calls over the backends: devices and their properties come from the device
// directory's latest snapshot (a read never waits on the server), listeners from its change
// notifications, and the process tap with its aggregate device and I/O procedures from an output monitor.
//
// Sources and sinks are audio objects; the system object's 'dIn ' is the default source (0 when that is
// a monitor) and 'dOut' the default sink. A source runs somewhere while something records from it; a sink
// while something plays to it. Only a global tap that excludes no process exists (the output monitor
// hears everything that plays); taps and aggregate devices are ours, not the server's, and never change.

#include "Concurrency.h"
#include "Platform/DeviceDirectory.h"
#include "Platform/Facade/AudioHardware.h"
#include "Platform/OutputMonitor.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace vopra {

class FacadeAudioHardware final : public AudioHardware {
public:
    // Listeners run on `mainQueue`.
    FacadeAudioHardware(std::shared_ptr<DeviceDirectory> directory, std::shared_ptr<OutputMonitors> monitors,
                        Executor mainQueue);
    ~FacadeAudioHardware() override;

    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             AudioPropertyValue& outValue) override;
    OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 AudioObjectPropertyListenerBlock listener) override;
    OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    const AudioObjectPropertyListenerBlock& listener) override;
    bool processTapsAvailable() override { return true; }
    OSStatus createProcessTap(const CATapDescription& description, AudioObjectID& outTapID) override;
    OSStatus destroyProcessTap(AudioObjectID tapID) override;
    OSStatus createAggregateDevice(const AggregateDeviceDescription& description,
                                   AudioObjectID& outDeviceID) override;
    OSStatus destroyAggregateDevice(AudioObjectID deviceID) override;
    OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                            AudioDeviceIOProcID& outProcID) override;
    OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) override;

    // What exists now, for diagnostics and tests.
    size_t listenerCount(AudioObjectID object, AudioObjectPropertySelector selector) const;
    std::set<AudioObjectID> liveTaps() const;
    std::set<AudioObjectID> liveAggregateDevices() const;
    std::optional<CATapDescription> tapDescription(AudioObjectID tap) const;
    std::optional<AggregateDeviceDescription> aggregateDescription(AudioObjectID device) const;
    size_t liveIOProcs() const;
    // Started I/O procedures, of `device` when given.
    size_t runningIOProcs(std::optional<AudioObjectID> device = std::nullopt) const;
    // Hands `list` as it is to the started I/O procedures of `device`, on the calling thread: what a
    // hardware device might hand over and no backend delivers (a buffer that is not whole frames). Not
    // ordered against a stop, so for tests on one thread only.
    void callStartedIOProcs(AudioObjectID device, const AudioBufferList& list,
                            const AudioTimeStamp& time) const;

    static uint32_t transportType(DeviceTransport transport);
    // The status a backend error stands for.
    static OSStatus statusFor(const BackendError& error);

private:
    struct Tap {
        CATapDescription description;
        OutputMonitorFormat format;
    };
    struct Aggregate {
        AggregateDeviceDescription description;
        OutputMonitorFormat format;
    };
    struct IOProc;
    struct Watched {
        std::vector<AudioObjectPropertyListenerBlock> listeners;
        OSStatus status = noErr;
        AudioPropertyValue value;
    };
    using Key = std::pair<AudioObjectID, AudioObjectPropertySelector>;

    static OSStatus read(const DeviceSnapshot& snapshot, AudioObjectID object,
                         AudioObjectPropertySelector selector, AudioPropertyValue& outValue);
    // Taps and aggregate devices. Call with `mutex` held.
    std::optional<OSStatus> readOwn(AudioObjectID object, AudioObjectPropertySelector selector,
                                    AudioPropertyValue& outValue) const;
    // After each change the directory announces: listeners whose property changed run on the main queue.
    void devicesChanged(const std::shared_ptr<const DeviceSnapshot>& snapshot);
    std::shared_ptr<IOProc> findProc(AudioObjectID device, AudioDeviceIOProcID procID) const;

    std::shared_ptr<DeviceDirectory> directory;
    std::shared_ptr<OutputMonitors> monitors;
    Executor mainQueue;
    mutable std::mutex mutex;
    std::map<AudioObjectID, Tap> taps;
    std::map<AudioObjectID, Aggregate> aggregates;
    std::map<AudioDeviceIOProcID, std::shared_ptr<IOProc>> procs;
    std::map<Key, Watched> watched;
    DeviceDirectory::SubscriptionID subscription = 0;
};

} // namespace vopra

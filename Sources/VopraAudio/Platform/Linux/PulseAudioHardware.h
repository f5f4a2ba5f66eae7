#pragma once
// The audio hardware over the sound server.
//
// Sources and sinks are audio objects; the system object's 'dIn ' is the default source (0 when that is
// a monitor) and 'dOut' the default sink. A source runs somewhere while an uncorked capture stream that
// is not a level meter records from it. Listeners are fed by the server's change announcements: a watcher
// thread re-reads the state after each one and calls, on the main queue, the listeners whose property
// changed.
//
// The process tap is everything applications play; its aggregate device's I/O procedure runs on an output
// monitor (PulseOutputMonitor), called per cycle on the sound server's thread with interleaved samples and
// a running sample time. A started device survives a restart of the server.

#include "Concurrency.h"
#include "Platform/AudioHardware.h"
#include "Platform/Linux/PulseDeviceDirectory.h"

#include <map>
#include <memory>
#include <mutex>

namespace vopra {

class OutputMonitors;

class PulseAudioHardware final : public AudioHardware {
public:
    PulseAudioHardware(std::shared_ptr<PulseDeviceDirectory> directory, Executor mainQueue);
    ~PulseAudioHardware() override;

    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             AudioPropertyValue& outValue) override;
    OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 AudioObjectPropertyListenerBlock listener) override;
    OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    const AudioObjectPropertyListenerBlock& listener) override;
    bool processTapsAvailable() override { return true; }
    OSStatus createProcessTap(const CATapDescription& description, AudioObjectID& outTapID) override;
    OSStatus destroyProcessTap(AudioObjectID tapID) override;
    OSStatus createAggregateDevice(const AggregateDeviceDescription& description, AudioObjectID& outDeviceID) override;
    OSStatus destroyAggregateDevice(AudioObjectID deviceID) override;
    OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                            AudioDeviceIOProcID& outProcID) override;
    OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) override;

    // The transport type the device's properties suggest.
    static uint32_t transportType(const PulseDevice& device);

private:
    struct Tap {
        CATapDescription description;
        uint32_t rate;
        uint32_t channels;
    };
    struct Aggregate {
        AggregateDeviceDescription description;
        uint32_t rate;
        uint32_t channels;
    };
    struct IOProc;
    struct Watched {
        std::vector<AudioObjectPropertyListenerBlock> listeners;
        OSStatus status = noErr;
        AudioPropertyValue value;
    };
    using Key = std::pair<AudioObjectID, AudioObjectPropertySelector>;

    static OSStatus read(const PulseSnapshot& snapshot, AudioObjectID object, AudioObjectPropertySelector selector,
                         AudioPropertyValue& outValue);
    // Taps and aggregate devices are ours, not the server's. Call with `mutex` held.
    std::optional<OSStatus> readOwn(AudioObjectID object, AudioObjectPropertySelector selector,
                                    AudioPropertyValue& outValue) const;
    // On the directory's watcher, after each re-read.
    void serverChanged(const std::shared_ptr<const PulseSnapshot>& snapshot);
    bool wantsRetry(bool serverAway);

    std::shared_ptr<PulseDeviceDirectory> directory;
    PulseConnection& connection;
    std::unique_ptr<OutputMonitors> monitors;
    Executor mainQueue;
    mutable std::mutex mutex;
    std::map<AudioObjectID, Tap> taps;
    std::map<AudioObjectID, Aggregate> aggregates;
    std::map<AudioDeviceIOProcID, std::shared_ptr<IOProc>> procs;
    std::map<Key, Watched> watched;
    PulseDeviceDirectory::SubscriptionID subscription = 0;
};

} // namespace vopra

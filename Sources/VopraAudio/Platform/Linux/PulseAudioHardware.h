#pragma once
// The audio hardware over the sound server.
//
// Sources and sinks are audio objects; the system object's 'dIn ' is the default source (0 when that is
// a monitor) and 'dOut' the default sink. A source runs somewhere while an uncorked capture stream that
// is not a level meter records from it. Listeners are fed by the server's change announcements: a watcher
// thread re-reads the state after each one and calls, on the main queue, the listeners whose property
// changed.
//
// The process tap is the monitor of the default sink (everything applications play); its aggregate
// device's I/O procedure is a float32 record stream on that monitor that follows the default sink, called
// per fragment on the sound server's thread with interleaved samples and a running sample time. A started
// device survives a restart of the server: its stream is opened again when the server is back.

#include "Concurrency.h"
#include "Platform/AudioHardware.h"
#include "Platform/Linux/PulseDeviceDirectory.h"

#include <map>
#include <memory>
#include <mutex>

namespace vopra {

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
    // Started procedures whose stream is missing or failed. Call with `mutex` held.
    std::vector<std::shared_ptr<IOProc>> deadProcs();
    void reopenDeadProcs(const PulseSnapshot& snapshot);
    // Opens a record stream for the procedure on the sink's monitor, with no lock of ours held, and installs
    // it if the procedure is still registered and wanted (started by `starting`, else already started).
    // noErr also when another call got there first; kAudioHardwareNotRunningError when it could not open.
    OSStatus openStream(const std::shared_ptr<IOProc>& proc, const PulseDevice& sink, bool starting);
    void stopStream(IOProc& proc);
    static void streamRead(pa_stream* stream, size_t bytes, void* userdata);

    std::shared_ptr<PulseDeviceDirectory> directory;
    PulseConnection& connection;
    Executor mainQueue;
    mutable std::mutex mutex;
    std::map<AudioObjectID, Tap> taps;
    std::map<AudioObjectID, Aggregate> aggregates;
    std::map<AudioDeviceIOProcID, std::shared_ptr<IOProc>> procs;
    std::map<Key, Watched> watched;
    std::string followedSink;
    PulseDeviceDirectory::SubscriptionID subscription = 0;
};

} // namespace vopra

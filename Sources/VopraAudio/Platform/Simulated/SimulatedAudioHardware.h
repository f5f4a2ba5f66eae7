#pragma once
// Scriptable audio hardware for unit tests: devices come and go, defaults and running states change on
// the test's word, listeners fire on the main queue given at construction, any operation can be made to
// fail with a chosen status, and I/O cycles are delivered by the test on its own thread.

#include "Concurrency.h"
#include "Platform/AudioHardware.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vopra {

// The channel count of a simulated device, which simulated engines read.
inline constexpr AudioObjectPropertySelector kSimulatedDevicePropertyChannels = fourCC("chan");

struct SimulatedDevice {
    std::string name = "Device";
    std::string uid;                  // made from the id when empty
    bool isInput = true;
    bool isOutput = false;
    uint32_t transportType = kAudioDeviceTransportTypeBuiltIn;
    double nominalSampleRate = 48000;
    uint32_t channels = 1;
    bool runningSomewhere = false;
};

class SimulatedAudioHardware final : public AudioHardware {
public:
    // Operations whose status a test can force.
    enum class Operation {
        addListener, removeListener, createProcessTap, destroyProcessTap, createAggregateDevice,
        destroyAggregateDevice, createIOProcID, destroyIOProcID, deviceStart, deviceStop,
    };

    explicit SimulatedAudioHardware(Executor mainQueue);

    // --- scripting ---
    AudioObjectID addDevice(SimulatedDevice device);
    // The device disappears; a default that named it becomes 0 (and its listeners fire).
    void removeDevice(AudioObjectID device);
    void setDefaultInputDevice(AudioObjectID device);
    void setDefaultOutputDevice(AudioObjectID device);
    void setRunningSomewhere(AudioObjectID device, bool running);
    void setNominalSampleRate(AudioObjectID device, double rate);
    // Any property of any object; listeners of that property fire when the value changes.
    void setProperty(AudioObjectID object, AudioObjectPropertySelector selector, AudioPropertyValue value);
    void removeProperty(AudioObjectID object, AudioObjectPropertySelector selector);
    // Reads (and size queries) of this property fail with `status` until cleared with noErr.
    void failProperty(AudioObjectID object, AudioObjectPropertySelector selector, OSStatus status);
    void failOperation(Operation operation, OSStatus status);
    void setProcessTapsAvailable(bool available);
    // What a new tap reports as 'tapf' (absent: the read fails) and whether 'tapu' is refused.
    void setTapFormat(std::optional<AudioStreamBasicDescription> format);
    void setTapUIDSelectorRefused(bool refused);
    // The nominal rate new aggregate devices report (absent: the read fails).
    void setAggregateSampleRate(std::optional<double> rate);

    // Calls every started I/O procedure of `device`, on the calling thread.
    void deliverIOCycle(AudioObjectID device, const AudioBufferList& input, const AudioTimeStamp& time);
    // Interleaved samples of `channels` channels in one buffer.
    void deliverIOCycle(AudioObjectID device, std::vector<float> interleaved, uint32_t channels, double sampleTime);

    // --- inspection ---
    size_t listenerCount(AudioObjectID object, AudioObjectPropertySelector selector) const;
    std::set<AudioObjectID> liveTaps() const;
    std::set<AudioObjectID> liveAggregateDevices() const;
    std::optional<AggregateDeviceDescription> aggregateDescription(AudioObjectID device) const;
    std::optional<CATapDescription> tapDescription(AudioObjectID tap) const;
    size_t liveIOProcs() const;
    size_t runningIOProcs() const;
    // Names of the tap/aggregate/I/O calls made, in order ("createProcessTap", "deviceStart", ...).
    std::vector<std::string> calls() const;

    // --- AudioHardware ---
    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             AudioPropertyValue& outValue) override;
    OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 AudioObjectPropertyListenerBlock listener) override;
    OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    const AudioObjectPropertyListenerBlock& listener) override;
    bool processTapsAvailable() override;
    OSStatus createProcessTap(const CATapDescription& description, AudioObjectID& outTapID) override;
    OSStatus destroyProcessTap(AudioObjectID tapID) override;
    OSStatus createAggregateDevice(const AggregateDeviceDescription& description, AudioObjectID& outDeviceID) override;
    OSStatus destroyAggregateDevice(AudioObjectID deviceID) override;
    OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                            AudioDeviceIOProcID& outProcID) override;
    OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) override;

private:
    using Key = std::pair<AudioObjectID, AudioObjectPropertySelector>;
    struct IOProc {
        AudioObjectID device;
        AudioDeviceIOProc proc;
        void* clientData;
        bool running = false;
    };
    // Sets a value and queues the listeners to fire; call with `mutex` held.
    void store(AudioObjectID object, AudioObjectPropertySelector selector, std::optional<AudioPropertyValue> value);
    OSStatus forced(Operation operation) const;
    void record(std::string call);

    Executor mainQueue;
    mutable std::mutex mutex;
    std::mutex ioMutex; // held while an I/O cycle runs, so stop waits for it
    AudioObjectID nextID = 100;
    std::set<AudioObjectID> objects{kAudioObjectSystemObject};
    std::map<Key, AudioPropertyValue> properties;
    std::map<Key, OSStatus> failedProperties;
    std::map<Operation, OSStatus> failedOperations;
    std::map<Key, std::vector<AudioObjectPropertyListenerBlock>> listeners;
    std::map<AudioObjectID, CATapDescription> taps;
    std::map<AudioObjectID, AggregateDeviceDescription> aggregates;
    std::map<uintptr_t, IOProc> ioProcs;
    uintptr_t nextProcID = 1;
    bool tapsAvailable = true;
    std::optional<AudioStreamBasicDescription> tapFormat;
    bool tapUIDRefused = false;
    std::optional<double> aggregateRate = 48000.0;
    std::vector<std::string> callLog;
};

} // namespace vopra

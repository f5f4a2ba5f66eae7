#pragma once
// Scriptable audio hardware for unit tests: the facade's hardware over a simulated device directory and
// simulated output monitors, with faults on top: any operation can be made to fail with a chosen status,
// any property read too, and the tap's and aggregate device's reads can be scripted. I/O cycles are played
// by the test through the simulated monitors, on its own thread.
//
// Test support above the facade, not a backend: the components are tested against exact statuses, and
// the backends' errors map to only four of them.

#include "Concurrency.h"
#include "Platform/Facade/FacadeAudioHardware.h"
#include "Platform/Simulated/SimulatedDeviceDirectory.h"
#include "Platform/Simulated/SimulatedOutputMonitor.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vopra {

class SimulatedAudioHardware final : public AudioHardware {
public:
    // Operations whose status a test can force.
    enum class Operation {
        addListener,
        removeListener,
        createProcessTap,
        destroyProcessTap,
        createAggregateDevice,
        destroyAggregateDevice,
        createIOProcID,
        destroyIOProcID,
        deviceStart,
        deviceStop,
    };

    explicit SimulatedAudioHardware(Executor mainQueue);

    const std::shared_ptr<SimulatedDeviceDirectory>& devices() const { return directory; }
    const std::shared_ptr<SimulatedOutputMonitors>& outputMonitors() const { return monitors; }

    // --- scripting ---
    AudioObjectID addDevice(SimulatedDevice device) { return directory->addDevice(std::move(device)); }
    void removeDevice(AudioObjectID device) { directory->removeDevice(device); }
    void setDefaultInputDevice(AudioObjectID device) { directory->setDefaultInputDevice(device); }
    void setDefaultOutputDevice(AudioObjectID device) { directory->setDefaultOutputDevice(device); }
    void setRunningSomewhere(AudioObjectID device, bool running) {
        directory->setRunningSomewhere(device, running);
    }
    void setNominalSampleRate(AudioObjectID device, double rate) {
        directory->setNominalSampleRate(device, rate);
    }
    // Reads (and size queries) of this property fail with `status` until cleared with noErr.
    void failProperty(AudioObjectID object, AudioObjectPropertySelector selector, OSStatus status);
    void failOperation(Operation operation, OSStatus status);
    void setProcessTapsAvailable(bool available);
    // What a new tap reports as 'tapf' (absent: the read fails) and whether 'tapu' is refused.
    void setTapFormat(std::optional<AudioStreamBasicDescription> format);
    void setTapUIDSelectorRefused(bool refused);
    // The nominal rate aggregate devices report (absent: the read fails).
    void setAggregateSampleRate(std::optional<double> rate);

    // Plays one cycle of these interleaved whole frames through the simulated output monitors, on the
    // calling thread: every started I/O procedure gets it, as from the real monitors.
    void deliverIOCycle(const std::vector<float>& interleaved, uint32_t channels, double sampleTime);
    // Hands these samples as they are to the started I/O procedures of `device`: a cycle that is not a
    // whole number of frames, which no monitor delivers, shows what a procedure makes of it. Not ordered
    // against a stop: for tests on one thread.
    void deliverTornIOCycle(AudioObjectID device, std::vector<float> interleaved, uint32_t channels,
                            double sampleTime);

    // --- inspection ---
    size_t listenerCount(AudioObjectID object, AudioObjectPropertySelector selector) const;
    std::set<AudioObjectID> liveTaps() const { return facade.liveTaps(); }
    std::set<AudioObjectID> liveAggregateDevices() const { return facade.liveAggregateDevices(); }
    std::optional<AggregateDeviceDescription> aggregateDescription(AudioObjectID device) const;
    std::optional<CATapDescription> tapDescription(AudioObjectID tap) const {
        return facade.tapDescription(tap);
    }
    size_t liveIOProcs() const { return facade.liveIOProcs(); }
    size_t runningIOProcs() const { return facade.runningIOProcs(); }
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
    OSStatus createAggregateDevice(const AggregateDeviceDescription& description,
                                   AudioObjectID& outDeviceID) override;
    OSStatus destroyAggregateDevice(AudioObjectID deviceID) override;
    OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                            AudioDeviceIOProcID& outProcID) override;
    OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) override;

private:
    using Key = std::pair<AudioObjectID, AudioObjectPropertySelector>;
    // The forced status of `operation`, after logging the call; noErr when not forced.
    OSStatus call(const char* name, std::optional<Operation> operation = std::nullopt);

    std::shared_ptr<SimulatedDeviceDirectory> directory;
    std::shared_ptr<SimulatedOutputMonitors> monitors;
    FacadeAudioHardware facade;
    mutable std::mutex mutex;
    std::map<Key, OSStatus> failedProperties;
    std::map<Operation, OSStatus> failedOperations;
    bool tapsAvailable = true;
    bool tapFormatReadable = true;
    bool tapUIDRefused = false;
    std::optional<double> aggregateRate = 48000.0;
    std::vector<std::string> callLog;
};

} // namespace vopra

#include "Support/SimulatedAudioHardware.h"

namespace vopra {

SimulatedAudioHardware::SimulatedAudioHardware(Executor mainQueue)
    : directory(std::make_shared<SimulatedDeviceDirectory>()),
      monitors(std::make_shared<SimulatedOutputMonitors>()),
      facade(directory, monitors, std::move(mainQueue)) {}

void SimulatedAudioHardware::failProperty(AudioObjectID object, AudioObjectPropertySelector selector,
                                          OSStatus status) {
    std::lock_guard guard(mutex);
    if (status == noErr) {
        failedProperties.erase({object, selector});
    } else {
        failedProperties[{object, selector}] = status;
    }
}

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

void SimulatedAudioHardware::setTapFormat(std::optional<AudioStreamBasicDescription> format) {
    std::lock_guard guard(mutex);
    tapFormatReadable = format.has_value();
    if (format)
        monitors->setFormat(OutputMonitorFormat{uint32_t(format->mSampleRate), format->mChannelsPerFrame});
}

void SimulatedAudioHardware::setTapUIDSelectorRefused(bool refused) {
    std::lock_guard guard(mutex);
    tapUIDRefused = refused;
}

void SimulatedAudioHardware::setAggregateSampleRate(std::optional<double> rate) {
    std::lock_guard guard(mutex);
    aggregateRate = rate;
}

OSStatus SimulatedAudioHardware::call(const char* name, std::optional<Operation> operation) {
    std::lock_guard guard(mutex);
    if (name) callLog.emplace_back(name);
    if (!operation) return noErr;
    auto found = failedOperations.find(*operation);
    return found == failedOperations.end() ? noErr : found->second;
}

void SimulatedAudioHardware::deliverIOCycle(const std::vector<float>& interleaved, uint32_t channels,
                                            double sampleTime) {
    const uint32_t frames = channels ? uint32_t(interleaved.size() / channels) : 0;
    monitors->deliver(OutputMonitorBlock{interleaved.data(), frames, channels, sampleTime, 0});
}

void SimulatedAudioHardware::deliverTornIOCycle(AudioObjectID device, std::vector<float> interleaved,
                                                uint32_t channels, double sampleTime) {
    AudioBufferListEntry entry{channels, uint32_t(interleaved.size() * sizeof(float)), interleaved.data()};
    const AudioBufferList list{1, &entry};
    facade.callStartedIOProcs(device, list, AudioTimeStamp{sampleTime, 0, kAudioTimeStampSampleTimeValid});
}

size_t SimulatedAudioHardware::listenerCount(AudioObjectID object,
                                             AudioObjectPropertySelector selector) const {
    return facade.listenerCount(object, selector);
}

std::optional<AggregateDeviceDescription>
SimulatedAudioHardware::aggregateDescription(AudioObjectID device) const {
    return facade.aggregateDescription(device);
}

std::vector<std::string> SimulatedAudioHardware::calls() const {
    std::lock_guard guard(mutex);
    return callLog;
}

// --- AudioHardware: the facade's answer unless the script says otherwise ---

OSStatus SimulatedAudioHardware::getPropertyData(AudioObjectID object,
                                                 const AudioObjectPropertyAddress& address,
                                                 AudioPropertyValue& outValue) {
    const bool isTap = facade.tapDescription(object).has_value();
    const bool isAggregate = facade.aggregateDescription(object).has_value();
    {
        std::lock_guard guard(mutex);
        if (auto failed = failedProperties.find({object, address.mSelector});
            failed != failedProperties.end()) {
            return failed->second;
        }
        if (isTap && address.mSelector == kAudioTapPropertyUID && tapUIDRefused)
            return kAudioHardwareUnknownPropertyError;
        if (isTap && address.mSelector == kAudioTapPropertyFormat && !tapFormatReadable) {
            return kAudioHardwareUnknownPropertyError;
        }
        if (isAggregate && address.mSelector == kAudioDevicePropertyNominalSampleRate) {
            if (!aggregateRate) return kAudioHardwareUnknownPropertyError;
            outValue = *aggregateRate;
            return noErr;
        }
    }
    return facade.getPropertyData(object, address, outValue);
}

OSStatus SimulatedAudioHardware::addPropertyListener(AudioObjectID object,
                                                     const AudioObjectPropertyAddress& address,
                                                     AudioObjectPropertyListenerBlock listener) {
    if (OSStatus status = call(nullptr, Operation::addListener)) return status;
    return facade.addPropertyListener(object, address, std::move(listener));
}

OSStatus SimulatedAudioHardware::removePropertyListener(AudioObjectID object,
                                                        const AudioObjectPropertyAddress& address,
                                                        const AudioObjectPropertyListenerBlock& listener) {
    if (OSStatus status = call(nullptr, Operation::removeListener)) return status;
    return facade.removePropertyListener(object, address, listener);
}

bool SimulatedAudioHardware::processTapsAvailable() {
    std::lock_guard guard(mutex);
    return tapsAvailable;
}

OSStatus SimulatedAudioHardware::createProcessTap(const CATapDescription& description,
                                                  AudioObjectID& outTapID) {
    call("createProcessTap");
    if (!processTapsAvailable()) return kAudioHardwareUnsupportedOperationError;
    if (OSStatus status = call(nullptr, Operation::createProcessTap)) return status;
    return facade.createProcessTap(description, outTapID);
}

OSStatus SimulatedAudioHardware::destroyProcessTap(AudioObjectID tapID) {
    if (OSStatus status = call("destroyProcessTap", Operation::destroyProcessTap)) return status;
    return facade.destroyProcessTap(tapID);
}

OSStatus SimulatedAudioHardware::createAggregateDevice(const AggregateDeviceDescription& description,
                                                       AudioObjectID& outDeviceID) {
    if (OSStatus status = call("createAggregateDevice", Operation::createAggregateDevice)) return status;
    return facade.createAggregateDevice(description, outDeviceID);
}

OSStatus SimulatedAudioHardware::destroyAggregateDevice(AudioObjectID deviceID) {
    if (OSStatus status = call("destroyAggregateDevice", Operation::destroyAggregateDevice)) return status;
    return facade.destroyAggregateDevice(deviceID);
}

OSStatus SimulatedAudioHardware::createIOProcID(AudioObjectID device, AudioDeviceIOProc proc,
                                                void* clientData, AudioDeviceIOProcID& outProcID) {
    if (OSStatus status = call("createIOProcID", Operation::createIOProcID)) return status;
    return facade.createIOProcID(device, proc, clientData, outProcID);
}

OSStatus SimulatedAudioHardware::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
    if (OSStatus status = call("destroyIOProcID", Operation::destroyIOProcID)) return status;
    return facade.destroyIOProcID(device, procID);
}

OSStatus SimulatedAudioHardware::deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
    if (OSStatus status = call("deviceStart", Operation::deviceStart)) return status;
    return facade.deviceStart(device, procID);
}

OSStatus SimulatedAudioHardware::deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
    if (OSStatus status = call("deviceStop", Operation::deviceStop)) return status;
    return facade.deviceStop(device, procID);
}

} // namespace vopra

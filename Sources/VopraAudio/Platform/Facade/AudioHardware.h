#pragma once
// The audio hardware port: audio objects and their properties, property listeners, process taps,
// aggregate devices and I/O procedures.
//
// Callers use the free functions below, named after the hardware interface they stand for; they forward
// to the hardware of the platform they are given (Platform.h). A provider implements `AudioHardware`.
//
// Threading: every call may come from any thread and returns within about 2 s. Listeners run on the
// main queue the provider was built with. I/O procedures run on the provider's I/O thread; once
// `AudioDeviceStop` has returned, no cycle of that procedure is running or will run.

#include "Platform/Facade/CoreAudioTypes.h"

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace vopra {

struct Platform;

// A property value: 32-bit ids/flags/codes, 64-bit float rates, strings, stream descriptions.
using AudioPropertyValue = std::variant<uint32_t, double, std::string, AudioStreamBasicDescription>;

// The size a property read reports for the value (a string counts as one reference).
uint32_t propertyDataSize(const AudioPropertyValue& value);

// A listener, identified by the pointer: removal takes the very handle that was added.
using AudioObjectPropertyListener =
    std::function<void(uint32_t inNumberAddresses, const AudioObjectPropertyAddress* inAddresses)>;
using AudioObjectPropertyListenerBlock = std::shared_ptr<const AudioObjectPropertyListener>;
AudioObjectPropertyListenerBlock makeListenerBlock(AudioObjectPropertyListener listener);

// What a process tap captures. Only global taps excluding no process are supported by the providers.
struct CATapDescription {
    std::string uuid; // upper-case UUID text; the provider makes one when empty
    bool mono = true;
    bool exclusive = true; // true: all processes except `processes`
    std::vector<int32_t> processes;
    bool isPrivate = false;
    // Initialisers of the tap description class.
    static CATapDescription initMonoGlobalTapButExcludeProcesses(std::vector<int32_t> excluded);
    static CATapDescription initStereoGlobalTapButExcludeProcesses(std::vector<int32_t> excluded);
};

// Keys of the aggregate device description, for diagnostics.
inline constexpr const char* kAudioAggregateDeviceNameKey = "name";
inline constexpr const char* kAudioAggregateDeviceUIDKey = "uid";
inline constexpr const char* kAudioAggregateDeviceIsPrivateKey = "private";
inline constexpr const char* kAudioAggregateDeviceTapAutoStartKey = "tapautostart";
inline constexpr const char* kAudioAggregateDeviceTapListKey = "taps";
inline constexpr const char* kAudioSubTapUIDKey = "uid";

struct AggregateDeviceDescription {
    std::string name;              // "name"
    std::string uid;               // "uid"
    bool isPrivate = true;         // "private"
    bool tapAutoStart = false;     // "tapautostart"
    std::vector<std::string> taps; // "taps": the UID of each sub-tap
};

// The per-cycle callback of an I/O procedure: the input buffer list, its time stamp and the client data
// given at registration. Runs on the provider's real-time thread: it must not block, and must not call
// back into the hardware functions.
using AudioDeviceIOProc = OSStatus (*)(AudioObjectID inDevice, const AudioBufferList* inInputData,
                                       const AudioTimeStamp* inInputTime, void* inClientData);
struct OpaqueAudioDeviceIOProcID;
using AudioDeviceIOProcID = OpaqueAudioDeviceIOProcID*;

class AudioHardware {
public:
    virtual ~AudioHardware() = default;

    // By default the size of the value a read gives.
    virtual OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         uint32_t& outSize);
    virtual OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     AudioPropertyValue& outValue) = 0;
    virtual OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         AudioObjectPropertyListenerBlock listener) = 0;
    virtual OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            const AudioObjectPropertyListenerBlock& listener) = 0;

    // Whether the process-tap functions exist on this system.
    virtual bool processTapsAvailable() = 0;
    virtual OSStatus createProcessTap(const CATapDescription& description, AudioObjectID& outTapID) = 0;
    virtual OSStatus destroyProcessTap(AudioObjectID tapID) = 0;
    virtual OSStatus createAggregateDevice(const AggregateDeviceDescription& description,
                                           AudioObjectID& outDeviceID) = 0;
    virtual OSStatus destroyAggregateDevice(AudioObjectID deviceID) = 0;

    virtual OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                    AudioDeviceIOProcID& outProcID) = 0;
    virtual OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) = 0;
    virtual OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) = 0;
    virtual OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) = 0;
};

// Property reads. A value of another type than the property's is kAudioHardwareBadPropertySizeError.
OSStatus AudioObjectGetPropertyDataSize(const Platform& platform, AudioObjectID object,
                                        const AudioObjectPropertyAddress& address, uint32_t& outDataSize);
OSStatus AudioObjectGetPropertyData(const Platform& platform, AudioObjectID object,
                                    const AudioObjectPropertyAddress& address, uint32_t& outData);
OSStatus AudioObjectGetPropertyData(const Platform& platform, AudioObjectID object,
                                    const AudioObjectPropertyAddress& address, double& outData);
OSStatus AudioObjectGetPropertyData(const Platform& platform, AudioObjectID object,
                                    const AudioObjectPropertyAddress& address, std::string& outData);
OSStatus AudioObjectGetPropertyData(const Platform& platform, AudioObjectID object,
                                    const AudioObjectPropertyAddress& address,
                                    AudioStreamBasicDescription& outData);

OSStatus AudioObjectAddPropertyListenerBlock(const Platform& platform, AudioObjectID object,
                                             const AudioObjectPropertyAddress& address,
                                             const AudioObjectPropertyListenerBlock& listener);
OSStatus AudioObjectRemovePropertyListenerBlock(const Platform& platform, AudioObjectID object,
                                                const AudioObjectPropertyAddress& address,
                                                const AudioObjectPropertyListenerBlock& listener);

bool AudioHardwareProcessTapsAvailable(const Platform& platform);
OSStatus AudioHardwareCreateProcessTap(const Platform& platform, const CATapDescription& description,
                                       AudioObjectID* outTapID);
OSStatus AudioHardwareDestroyProcessTap(const Platform& platform, AudioObjectID tapID);
OSStatus AudioHardwareCreateAggregateDevice(const Platform& platform,
                                            const AggregateDeviceDescription& description,
                                            AudioObjectID* outDeviceID);
OSStatus AudioHardwareDestroyAggregateDevice(const Platform& platform, AudioObjectID deviceID);

OSStatus AudioDeviceCreateIOProcID(const Platform& platform, AudioObjectID device, AudioDeviceIOProc proc,
                                   void* clientData, AudioDeviceIOProcID* outProcID);
OSStatus AudioDeviceDestroyIOProcID(const Platform& platform, AudioObjectID device,
                                    AudioDeviceIOProcID procID);
OSStatus AudioDeviceStart(const Platform& platform, AudioObjectID device, AudioDeviceIOProcID procID);
OSStatus AudioDeviceStop(const Platform& platform, AudioObjectID device, AudioDeviceIOProcID procID);

// A new random UUID in upper-case text form.
std::string makeUUIDString();

} // namespace vopra

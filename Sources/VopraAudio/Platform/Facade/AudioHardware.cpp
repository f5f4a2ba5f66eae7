/*
 * Connects the free hardware functions to the AudioHardware held by the given Platform. Calls are
 * forwarded and the provider's status comes back unchanged; the functions that take a listener
 * handle, a callback or an out pointer first refuse a null one. Property reads also unpack the
 * provider's variant into the type the caller asked for. The platform's hardware pointer is
 * dereferenced without a check, so it must be set before any of these calls.
 */
#include "Platform/Facade/AudioHardware.h"

#include "Platform/Platform.h"

#include <random>

namespace vopra {

// Does a full property read just to measure the result, so it costs as much as getPropertyData and
// fails with the same status. outSize is written only on success. Providers may override it.
OSStatus AudioHardware::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            uint32_t& outSize) {
    AudioPropertyValue value;
    const OSStatus status = getPropertyData(object, address, value);
    if (status != noErr) return status;
    outSize = propertyDataSize(value);
    return noErr;
}

// --- hardware functions --------------------------------------------------------------------------

uint32_t propertyDataSize(const AudioPropertyValue& value) {
    return std::visit(
        [](const auto& v) -> uint32_t {
            using T = std::decay_t<decltype(v)>;
            // A string counts as one pointer whatever its length, 8 bytes on a 64-bit build,
            // because the interface hands out strings by reference. The other types report their
            // own size: 4 for a uint32_t, 8 for a double.
            if constexpr (std::is_same_v<T, std::string>)
                return uint32_t(sizeof(void*));
            else
                return uint32_t(sizeof(T));
        },
        value);
}

// Each call makes a new handle, even for the same function, so the caller has to keep the returned
// one to be able to remove the listener later.
AudioObjectPropertyListenerBlock makeListenerBlock(AudioObjectPropertyListener listener) {
    return std::make_shared<const AudioObjectPropertyListener>(std::move(listener));
}

// The initialiser is positional: uuid, mono, exclusive, processes, isPrivate. Swapping the
// neighbouring bool fields in the struct would still compile but change what is captured. Each
// description gets its own fresh UUID.
CATapDescription CATapDescription::initMonoGlobalTapButExcludeProcesses(std::vector<int32_t> excluded) {
    return CATapDescription{makeUUIDString(), true, true, std::move(excluded), false};
}

// Differs from the mono variant only in the second value, mono = false.
CATapDescription CATapDescription::initStereoGlobalTapButExcludeProcesses(std::vector<int32_t> excluded) {
    return CATapDescription{makeUUIDString(), false, true, std::move(excluded), false};
}

OSStatus AudioObjectGetPropertyDataSize(const Platform& platform, AudioObjectID object,
                                        const AudioObjectPropertyAddress& address, uint32_t& outDataSize) {
    return platform.hardware->getPropertyDataSize(object, address, outDataSize);
}

namespace {
// Requires the exact type and converts nothing: a rate held as the double 48000.0 and read into a
// uint32_t gives kAudioHardwareBadPropertySizeError, not 48000. On any failure out keeps its old
// value.
template <class T>
OSStatus readTyped(const Platform& platform, AudioObjectID object, const AudioObjectPropertyAddress& address,
                   T& out) {
    AudioPropertyValue value;
    const OSStatus status = platform.hardware->getPropertyData(object, address, value);
    if (status != noErr) return status;
    if (auto* typed = std::get_if<T>(&value)) {
        out = *typed;
        return noErr;
    }
    return kAudioHardwareBadPropertySizeError;
}
} // namespace

// Serves every 32-bit property, including object ids, flags and codes.
OSStatus AudioObjectGetPropertyData(const Platform& platform, AudioObjectID object,
                                    const AudioObjectPropertyAddress& address, uint32_t& out) {
    return readTyped(platform, object, address, out);
}
OSStatus AudioObjectGetPropertyData(const Platform& platform, AudioObjectID object,
                                    const AudioObjectPropertyAddress& address, double& out) {
    return readTyped(platform, object, address, out);
}
// The text is copied into out, so the caller owns it and has nothing to release.
OSStatus AudioObjectGetPropertyData(const Platform& platform, AudioObjectID object,
                                    const AudioObjectPropertyAddress& address, std::string& out) {
    return readTyped(platform, object, address, out);
}
OSStatus AudioObjectGetPropertyData(const Platform& platform, AudioObjectID object,
                                    const AudioObjectPropertyAddress& address,
                                    AudioStreamBasicDescription& out) {
    return readTyped(platform, object, address, out);
}

// An empty handle is refused here, before the provider could store a listener that cannot be
// called.
OSStatus AudioObjectAddPropertyListenerBlock(const Platform& platform, AudioObjectID object,
                                             const AudioObjectPropertyAddress& address,
                                             const AudioObjectPropertyListenerBlock& listener) {
    if (!listener) return kAudioHardwareIllegalOperationError;
    return platform.hardware->addPropertyListener(object, address, listener);
}

OSStatus AudioObjectRemovePropertyListenerBlock(const Platform& platform, AudioObjectID object,
                                                const AudioObjectPropertyAddress& address,
                                                const AudioObjectPropertyListenerBlock& listener) {
    if (!listener) return kAudioHardwareIllegalOperationError;
    return platform.hardware->removePropertyListener(object, address, listener);
}

bool AudioHardwareProcessTapsAvailable(const Platform& platform) {
    return platform.hardware->processTapsAvailable();
}

// The null check has to come first, since the pointer is turned into a reference for the provider.
OSStatus AudioHardwareCreateProcessTap(const Platform& platform, const CATapDescription& description,
                                       AudioObjectID* outTapID) {
    if (!outTapID) return kAudioHardwareIllegalOperationError;
    return platform.hardware->createProcessTap(description, *outTapID);
}

OSStatus AudioHardwareDestroyProcessTap(const Platform& platform, AudioObjectID tapID) {
    return platform.hardware->destroyProcessTap(tapID);
}

OSStatus AudioHardwareCreateAggregateDevice(const Platform& platform,
                                            const AggregateDeviceDescription& description,
                                            AudioObjectID* outDeviceID) {
    if (!outDeviceID) return kAudioHardwareIllegalOperationError;
    return platform.hardware->createAggregateDevice(description, *outDeviceID);
}

OSStatus AudioHardwareDestroyAggregateDevice(const Platform& platform, AudioObjectID deviceID) {
    return platform.hardware->destroyAggregateDevice(deviceID);
}

// clientData may be null and is passed on as a raw pointer. Nothing here keeps its target alive,
// so the caller must do so until the procedure has been stopped.
OSStatus AudioDeviceCreateIOProcID(const Platform& platform, AudioObjectID device, AudioDeviceIOProc proc,
                                   void* clientData, AudioDeviceIOProcID* outProcID) {
    if (!proc || !outProcID) return kAudioHardwareIllegalOperationError;
    return platform.hardware->createIOProcID(device, proc, clientData, *outProcID);
}

OSStatus AudioDeviceDestroyIOProcID(const Platform& platform, AudioObjectID device,
                                    AudioDeviceIOProcID procID) {
    return platform.hardware->destroyIOProcID(device, procID);
}

OSStatus AudioDeviceStart(const Platform& platform, AudioObjectID device, AudioDeviceIOProcID procID) {
    return platform.hardware->deviceStart(device, procID);
}

OSStatus AudioDeviceStop(const Platform& platform, AudioObjectID device, AudioDeviceIOProcID procID) {
    return platform.hardware->deviceStop(device, procID);
}

// Builds a random (version 4) UUID: 16 random bytes, two fields overwritten with fixed bits, then
// hex text with dashes.
std::string makeUUIDString() {
    // One generator per thread, seeded on that thread's first call, so concurrent callers share no
    // state and need no lock.
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    uint8_t bytes[16];
    // Two 64-bit draws fill the 16 bytes, eight from each, lowest byte first.
    for (int i = 0; i < 16; i += 8) {
        const uint64_t value = generator();
        for (int j = 0; j < 8; ++j)
            bytes[i + j] = uint8_t(value >> (8 * j));
    }
    // Puts the version, 4, in the high half of byte 6 and keeps the random low half: 0xAB becomes
    // 0x4B.
    bytes[6] = uint8_t((bytes[6] & 0x0F) | 0x40);
    // Sets the top two bits of byte 8 to the standard variant, 10: 0xC5 becomes 0x85. The digit
    // after the third dash is therefore 8, 9, A or B.
    bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, which gives groups of 8-4-4-4-12 digits and 36
        // characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(hex[bytes[i] >> 4]);
        text.push_back(hex[bytes[i] & 0x0F]);
    }
    return text;
}

} // namespace vopra

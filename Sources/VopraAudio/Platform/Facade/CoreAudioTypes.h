#pragma once
// Plain values of the audio hardware interface: object ids, statuses, four-character codes, property
// addresses, stream descriptions, time stamps and buffer lists. Shared by every port and provider.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace vopra {

using OSStatus = int32_t;
using AudioObjectID = uint32_t;
using AudioObjectPropertySelector = uint32_t;
using AudioObjectPropertyScope = uint32_t;
using AudioObjectPropertyElement = uint32_t;

// The big-endian reading of four ASCII bytes: fourCC("gone") == 0x676F6E65.
constexpr uint32_t fourCC(const char (&code)[5]) {
    return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
           (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

// Statuses. Anything other than noErr is a failed call.
inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus kAudioHardwareNoError = 0;
inline constexpr OSStatus kAudioHardwareNotRunningError = OSStatus(fourCC("stop"));
inline constexpr OSStatus kAudioHardwareUnspecifiedError = OSStatus(fourCC("what"));
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = OSStatus(fourCC("who?"));
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = OSStatus(fourCC("!siz"));
inline constexpr OSStatus kAudioHardwareIllegalOperationError = OSStatus(fourCC("nope"));
inline constexpr OSStatus kAudioHardwareBadObjectError = OSStatus(fourCC("!obj"));
inline constexpr OSStatus kAudioHardwareBadDeviceError = OSStatus(fourCC("!dev"));
inline constexpr OSStatus kAudioHardwareUnsupportedOperationError = OSStatus(fourCC("unop"));
inline constexpr OSStatus kAudioDevicePermissionsError = OSStatus(fourCC("!hog"));

inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;

inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = fourCC("glob");
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;

// Selectors the capture sources and the monitor read.
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultInputDevice = fourCC("dIn ");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice = fourCC("dOut");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunningSomewhere = fourCC("gone");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyName = fourCC("lnam");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = fourCC("tran");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = fourCC("nsrt");
inline constexpr AudioObjectPropertySelector kAudioTapPropertyUID = fourCC("tapu");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = fourCC("uid ");
inline constexpr AudioObjectPropertySelector kAudioTapPropertyFormat = fourCC("tapf");

// Transport types ('tran' values).
inline constexpr uint32_t kAudioDeviceTransportTypeUnknown = 0;
inline constexpr uint32_t kAudioDeviceTransportTypeBuiltIn = fourCC("bltn");
inline constexpr uint32_t kAudioDeviceTransportTypeUSB = fourCC("usb ");
inline constexpr uint32_t kAudioDeviceTransportTypeBluetooth = fourCC("blue");
inline constexpr uint32_t kAudioDeviceTransportTypeBluetoothLE = fourCC("blea");
inline constexpr uint32_t kAudioDeviceTransportTypeVirtual = fourCC("virt");
inline constexpr uint32_t kAudioDeviceTransportTypeAggregate = fourCC("grup");

struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector = 0;
    AudioObjectPropertyScope mScope = kAudioObjectPropertyScopeGlobal;
    AudioObjectPropertyElement mElement = kAudioObjectPropertyElementMain;

    friend bool operator==(const AudioObjectPropertyAddress&, const AudioObjectPropertyAddress&) = default;
};

// Formats and their flags.
inline constexpr uint32_t kAudioFormatLinearPCM = fourCC("lpcm");
inline constexpr uint32_t kAudioFormatMPEG4AAC = fourCC("aac ");
inline constexpr uint32_t kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr uint32_t kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;
inline constexpr uint32_t kAudioChannelLayoutTag_Mono = (100u << 16) | 1u;

// The 40-byte stream description.
struct AudioStreamBasicDescription {
    double mSampleRate = 0;
    uint32_t mFormatID = 0;
    uint32_t mFormatFlags = 0;
    uint32_t mBytesPerPacket = 0;
    uint32_t mFramesPerPacket = 0;
    uint32_t mBytesPerFrame = 0;
    uint32_t mChannelsPerFrame = 0;
    uint32_t mBitsPerChannel = 0;
    uint32_t mReserved = 0;

    friend bool operator==(const AudioStreamBasicDescription&, const AudioStreamBasicDescription&) = default;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

// Time of an I/O cycle: sample time on the device's clock and host time in ns (0 when unknown).
inline constexpr uint32_t kAudioTimeStampSampleTimeValid = 1u << 0;
inline constexpr uint32_t kAudioTimeStampHostTimeValid = 1u << 1;
struct AudioTimeStamp {
    double mSampleTime = 0;
    uint64_t mHostTime = 0;
    uint32_t mFlags = 0;
};

// One buffer of an I/O cycle: interleaved samples of `mNumberChannels` channels.
struct AudioBufferListEntry {
    uint32_t mNumberChannels = 0;
    uint32_t mDataByteSize = 0;
    void* mData = nullptr;
};
struct AudioBufferList {
    uint32_t mNumberBuffers = 0;
    const AudioBufferListEntry* mBuffers = nullptr;
};

// An error object of the media services: what the recorder prints in its failure reports.
struct PlatformError {
    std::string domain;
    int64_t code = 0;
    std::string localizedDescription;
    std::map<std::string, std::string> userInfo;
};

} // namespace vopra

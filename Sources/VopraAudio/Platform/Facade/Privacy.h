#pragma once
// The privacy port: the microphone authorization, the audio capture devices, and the privacy preflight
// of system-audio capture.
//
// Components reach it through their platform (Platform.h); it is implemented once, over the access
// backend (Facade/FacadePrivacy.h). Where there is no provider, no sound server runs.
//
// Threading: any thread. The awaitable operations may take as long as the user or the sound server needs
// (about 2 s at most without a user), and do not block the caller's executor meanwhile.

#include "Concurrency.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vopra {

// Raw values of the capture-device authorization status.
using AVAuthorizationStatus = int64_t;
inline constexpr AVAuthorizationStatus AVAuthorizationStatusNotDetermined = 0;
inline constexpr AVAuthorizationStatus AVAuthorizationStatusRestricted = 1;
inline constexpr AVAuthorizationStatus AVAuthorizationStatusDenied = 2;
inline constexpr AVAuthorizationStatus AVAuthorizationStatusAuthorized = 3;

// One audio capture device as the discovery lists it.
struct AVCaptureDevice {
    std::string uniqueID;
    std::string localizedName;
};

inline constexpr const char* kTCCServiceAudioCapture = "kTCCServiceAudioCapture";

class Privacy {
public:
    virtual ~Privacy() = default;

    // The microphone authorization, without asking.
    virtual asio::awaitable<AVAuthorizationStatus> authorizationStatusForAudio() = 0;
    // Asks for record permission and gives the status once answered: authorized for a grant, denied for
    // a refusal (not determined when the platform cannot ask at all).
    virtual asio::awaitable<AVAuthorizationStatus> requestRecordPermission() = 0;
    // Microphone and external audio capture devices, in the platform's order, and the default one.
    virtual std::vector<AVCaptureDevice> audioCaptureDevices() = 0;
    virtual std::optional<AVCaptureDevice> defaultAudioCaptureDevice() = 0;
    // The privacy preflight for `service` without options: 0 granted, 1 denied, other values unknown.
    // No value when the privacy framework or its function is missing.
    virtual asio::awaitable<std::optional<int32_t>> tccAccessPreflight(std::string service) = 0;
};

} // namespace vopra

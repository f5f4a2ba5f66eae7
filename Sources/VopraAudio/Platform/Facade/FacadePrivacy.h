#pragma once
// The microphone authorization, the capture-device discovery and the system-audio privacy preflight over
// the access backend:
// - microphone: allowed is authorized, refused denied; unknown and no server are not determined (nobody
//   has said no: the host may ask again once a server answers); a request asks the backend and maps its
//   answer the same way;
// - preflight (only kTCCServiceAudioCapture is known): allowed 0, refused 1, unknown 2, no server none
//   (the framework that would answer is missing); any other service 2;
// - devices: the sources that are not monitors, by name (the unique ID) with their descriptions; the
//   default source is the default device.
//
// Threading: as the backend's.

#include "Platform/Access.h"
#include "Platform/DeviceDirectory.h"
#include "Platform/Facade/Privacy.h"

#include <memory>

namespace vopra {

class FacadePrivacy final : public Privacy {
public:
    // Without a directory there are no capture devices.
    FacadePrivacy(std::shared_ptr<Access> access, std::shared_ptr<DeviceDirectory> devices);

    asio::awaitable<AVAuthorizationStatus> authorizationStatusForAudio() override;
    asio::awaitable<AVAuthorizationStatus> requestRecordPermission() override;
    std::vector<AVCaptureDevice> audioCaptureDevices() override;
    std::optional<AVCaptureDevice> defaultAudioCaptureDevice() override;
    asio::awaitable<std::optional<int32_t>> tccAccessPreflight(std::string service) override;

    static AVAuthorizationStatus authorizationStatus(AccessState state);

private:
    std::shared_ptr<Access> access;
    std::shared_ptr<DeviceDirectory> directory;

    std::shared_ptr<const DeviceSnapshot> snapshot() const {
        return directory ? directory->current() : nullptr;
    }
};

} // namespace vopra

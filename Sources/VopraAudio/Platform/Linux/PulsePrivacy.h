#pragma once
// Privacy answers over the sound server, all in this one place:
// - microphone: authorized when the server accepts a connection, denied when it refuses access,
//   restricted when no server runs; asking changes nothing, so a request gives the same answer;
// - system-audio preflight: 0 when the default sink's monitor can be recorded, 1 when access is refused,
//   2 when no server runs (or nothing can be recorded for another reason);
// - capture devices: the sources that are not monitors, by name (stable across server restarts), with
//   their descriptions; the default source is the default device.
// Each permission question opens a short-lived connection of its own on the blocking pool, so the
// server's refusal is seen as such and the caller's executor is not blocked.

#include "Platform/Linux/PulseDeviceDirectory.h"
#include "Platform/Privacy.h"

#include <memory>

namespace vopra {

class PulsePrivacy final : public Privacy {
public:
    explicit PulsePrivacy(std::shared_ptr<PulseDeviceDirectory> directory);

    asio::awaitable<AVAuthorizationStatus> authorizationStatusForAudio() override;
    asio::awaitable<AVAuthorizationStatus> requestRecordPermission() override;
    std::vector<AVCaptureDevice> audioCaptureDevices() override;
    std::optional<AVCaptureDevice> defaultAudioCaptureDevice() override;
    asio::awaitable<std::optional<int32_t>> tccAccessPreflight(std::string service) override;

private:
    std::shared_ptr<PulseDeviceDirectory> directory;
};

} // namespace vopra

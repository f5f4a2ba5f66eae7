#pragma once
// Scripted privacy answers for unit tests: the microphone status, what a request answers, the capture
// devices and the preflight value; counts what was asked.

#include "Platform/Privacy.h"

#include <mutex>

namespace vopra {

class SimulatedPrivacy final : public Privacy {
public:
    struct Script {
        AVAuthorizationStatus status = AVAuthorizationStatusAuthorized;
        AVAuthorizationStatus requestAnswer = AVAuthorizationStatusAuthorized;
        std::vector<AVCaptureDevice> devices;
        std::optional<std::string> defaultDeviceID;
        std::optional<int32_t> preflight = 0; // none: the privacy framework is missing
    };

    void setScript(Script script);
    Script script() const;
    int recordPermissionRequests() const;
    int preflights() const;

    asio::awaitable<AVAuthorizationStatus> authorizationStatusForAudio() override;
    asio::awaitable<AVAuthorizationStatus> requestRecordPermission() override;
    std::vector<AVCaptureDevice> audioCaptureDevices() override;
    std::optional<AVCaptureDevice> defaultAudioCaptureDevice() override;
    asio::awaitable<std::optional<int32_t>> tccAccessPreflight(std::string service) override;

private:
    mutable std::mutex mutex;
    Script current;
    int requests = 0;
    int preflightCalls = 0;
};

} // namespace vopra

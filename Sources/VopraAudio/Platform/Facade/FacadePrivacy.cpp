/*
 * Translates the access backend's answers and the current device snapshot into the status numbers
 * and device records of the Privacy port. The status query and the request share one mapping; the
 * preflight has its own, in which a missing value is a separate outcome. Each device query takes a
 * fresh snapshot, so nothing is cached between calls.
 */
#include "Platform/Facade/FacadePrivacy.h"

namespace vopra {

FacadePrivacy::FacadePrivacy(std::shared_ptr<Access> access, std::shared_ptr<DeviceDirectory> devices)
    : access(std::move(access)), directory(std::move(devices)) {}

AVAuthorizationStatus FacadePrivacy::authorizationStatus(AccessState state) {
    switch (state) {
    case AccessState::allowed:
        return AVAuthorizationStatusAuthorized;
    case AccessState::refused:
        return AVAuthorizationStatusDenied;
    // Both are named instead of using a default, so a compiler that checks enum switches can point
    // here when a state is added.
    case AccessState::unknown:
    case AccessState::noServer:
        break;
    }
    return AVAuthorizationStatusNotDetermined;
}

asio::awaitable<AVAuthorizationStatus> FacadePrivacy::authorizationStatusForAudio() {
    const AccessState state = co_await access->state(CaptureKind::microphone);
    co_return authorizationStatus(state);
}

asio::awaitable<AVAuthorizationStatus> FacadePrivacy::requestRecordPermission() {
    const AccessState state = co_await access->request(CaptureKind::microphone);
    co_return authorizationStatus(state);
}

std::vector<AVCaptureDevice> FacadePrivacy::audioCaptureDevices() {
    std::vector<AVCaptureDevice> devices;
    // Holding the pointer keeps this snapshot alive for the whole loop, even if the directory
    // moves on to a newer one.
    const auto devicesNow = snapshot();
    if (!devicesNow) return devices;
    for (const auto& source : devicesNow->sources) {
        if (!source.isMonitor) devices.push_back({source.name, source.description});
    }
    return devices;
}

std::optional<AVCaptureDevice> FacadePrivacy::defaultAudioCaptureDevice() {
    const auto devicesNow = snapshot();
    // `source` may point into the snapshot, so `devicesNow` has to live until the strings are
    // copied below.
    const auto* source = devicesNow ? devicesNow->defaultInput() : nullptr;
    if (!source) return std::nullopt;
    return AVCaptureDevice{source->name, source->description};
}

asio::awaitable<std::optional<int32_t>> FacadePrivacy::tccAccessPreflight(std::string service) {
    // Answered before the backend is asked, so another service gives 2 even where no server runs.
    if (service != kTCCServiceAudioCapture) co_return 2;
    // Named before it is examined: a co_await in a switch condition crashed under GCC 12.
    const AccessState state = co_await access->state(CaptureKind::systemAudio);
    switch (state) {
    case AccessState::allowed:
        co_return 0;
    case AccessState::refused:
        co_return 1;
    case AccessState::unknown:
        co_return 2;
    case AccessState::noServer:
        break;
    }
    co_return std::nullopt;
}

} // namespace vopra

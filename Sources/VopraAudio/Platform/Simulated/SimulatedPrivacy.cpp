/*
 * Answers privacy questions from a script that is replaced as a whole, and counts the permission
 * requests and preflights. One mutex covers the script and the counters, so each answer comes from
 * a single script even while another thread sets a new one.
 */
#include "Platform/Simulated/SimulatedPrivacy.h"

namespace vopra {

void SimulatedPrivacy::setScript(Script script) {
    std::lock_guard guard(mutex);
    current = std::move(script);
}

SimulatedPrivacy::Script SimulatedPrivacy::script() const {
    std::lock_guard guard(mutex);
    return current;
}

int SimulatedPrivacy::recordPermissionRequests() const {
    std::lock_guard guard(mutex);
    return requests;
}

int SimulatedPrivacy::preflights() const {
    std::lock_guard guard(mutex);
    return preflightCalls;
}

asio::awaitable<AVAuthorizationStatus> SimulatedPrivacy::authorizationStatusForAudio() {
    std::lock_guard guard(mutex);
    co_return current.status;
}

asio::awaitable<AVAuthorizationStatus> SimulatedPrivacy::requestRecordPermission() {
    std::lock_guard guard(mutex);
    // An asio coroutine starts when it is awaited, so a request that is created but not awaited is
    // not counted. The answer leaves the scripted status unchanged.
    ++requests;
    co_return current.requestAnswer;
}

std::vector<AVCaptureDevice> SimulatedPrivacy::audioCaptureDevices() {
    std::lock_guard guard(mutex);
    return current.devices;
}

std::optional<AVCaptureDevice> SimulatedPrivacy::defaultAudioCaptureDevice() {
    std::lock_guard guard(mutex);
    if (!current.defaultDeviceID) return std::nullopt;
    for (const auto& device : current.devices) {
        if (device.uniqueID == *current.defaultDeviceID) return device;
    }
    // A default id that is not among the listed devices still gives a device, built from the id
    // alone.
    return AVCaptureDevice{*current.defaultDeviceID, *current.defaultDeviceID};
}

asio::awaitable<std::optional<int32_t>> SimulatedPrivacy::tccAccessPreflight(std::string) {
    std::lock_guard guard(mutex);
    ++preflightCalls;
    co_return current.preflight;
}

} // namespace vopra

#include "Platform/Linux/PulsePrivacy.h"

#include "Concurrency.h"

namespace vopra {

namespace {

enum class Access { granted, refused, noServer };

// Connects to the server on a connection of its own (so a refusal is seen as such) and, with
// `recordMonitor`, records briefly from the default sink's monitor. Blocks for about 2 s at most per step.
Access probe(bool recordMonitor) {
    auto refusal = [](int error) { return error == PA_ERR_ACCESS || error == PA_ERR_AUTHKEY; };
    PulseConnection connection;
    if (!connection.ensureConnected()) return refusal(connection.connectError()) ? Access::refused : Access::noServer;
    if (!recordMonitor) return Access::granted;
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
    auto discard = [](pa_stream* stream, size_t, void*) {
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) pa_stream_drop(stream);
    };
    std::string error;
    int code = 0;
    pa_stream* stream = connection.openRecordStream("VopraAudio permission check", spec, "@DEFAULT_MONITOR@",
                                                    uint32_t(-1), PA_STREAM_NOFLAGS, discard, nullptr, error, &code);
    if (!stream) return refusal(code) ? Access::refused : Access::noServer;
    connection.closeStream(stream);
    return Access::granted;
}

// On the blocking pool, so the caller's executor is not held up.
asio::awaitable<Access> probeOffThread(bool recordMonitor) {
    auto job = [recordMonitor] { return probe(recordMonitor); };
    co_return co_await onBlockingPool(job);
}

AVAuthorizationStatus microphoneStatus(Access access) {
    switch (access) {
    case Access::granted: return AVAuthorizationStatusAuthorized;
    case Access::refused: return AVAuthorizationStatusDenied;
    case Access::noServer: break;
    }
    return AVAuthorizationStatusRestricted;
}

} // namespace

PulsePrivacy::PulsePrivacy(std::shared_ptr<PulseDeviceDirectory> directory) : directory(std::move(directory)) {}

asio::awaitable<AVAuthorizationStatus> PulsePrivacy::authorizationStatusForAudio() {
    const Access access = co_await probeOffThread(false);
    co_return microphoneStatus(access);
}

asio::awaitable<AVAuthorizationStatus> PulsePrivacy::requestRecordPermission() {
    const Access access = co_await probeOffThread(false);
    co_return microphoneStatus(access);
}

std::vector<AVCaptureDevice> PulsePrivacy::audioCaptureDevices() {
    std::vector<AVCaptureDevice> devices;
    const auto snapshot = directory->current();
    if (!snapshot) return devices;
    for (const auto& source : snapshot->sources) {
        if (!source.isMonitor) devices.push_back({source.name, source.description});
    }
    return devices;
}

std::optional<AVCaptureDevice> PulsePrivacy::defaultAudioCaptureDevice() {
    const auto snapshot = directory->current();
    const auto* source = snapshot ? snapshot->defaultInput() : nullptr;
    if (!source) return std::nullopt;
    return AVCaptureDevice{source->name, source->description};
}

asio::awaitable<std::optional<int32_t>> PulsePrivacy::tccAccessPreflight(std::string service) {
    if (service != kTCCServiceAudioCapture) co_return 2;
    // Named before it is examined: a co_await in a switch condition crashed under GCC 12.
    const Access access = co_await probeOffThread(true);
    if (access == Access::granted) co_return 0;
    if (access == Access::refused) co_return 1;
    co_return 2;
}

} // namespace vopra

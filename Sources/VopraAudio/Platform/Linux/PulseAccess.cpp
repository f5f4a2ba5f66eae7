#include "Platform/Linux/PulseAccess.h"

#include "Concurrency.h"

namespace vopra {

namespace {

// Connects to the server on a connection of its own (so a refusal is seen as such) and, with
// `recordMonitor`, records briefly from the default sink's monitor. Blocks for about 2 s at most per step.
AccessState probe(bool recordMonitor) {
    auto refusal = [](int error) { return error == PA_ERR_ACCESS || error == PA_ERR_AUTHKEY; };
    PulseConnection connection;
    if (!connection.ensureConnected())
        return refusal(connection.connectError()) ? AccessState::refused : AccessState::noServer;
    if (!recordMonitor) return AccessState::allowed;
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
    if (!stream) return refusal(code) ? AccessState::refused : AccessState::noServer;
    connection.closeStream(stream);
    return AccessState::allowed;
}

} // namespace

PulseAccess::PulseAccess(std::shared_ptr<PulseDeviceDirectory> directory) : directory(std::move(directory)) {}

asio::awaitable<AccessState> PulseAccess::state(CaptureKind kind) {
    // On the blocking pool, so the caller's executor is not held up.
    auto job = [kind] { return probe(kind == CaptureKind::systemAudio); };
    co_return co_await onBlockingPool(job);
}

std::shared_ptr<const DeviceSnapshot> PulseAccess::devices() { return directory->current(); }

} // namespace vopra

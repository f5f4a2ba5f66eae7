#include "Platform/Linux/PulseAccess.h"

#include "Concurrency.h"

namespace vopra {

namespace {

using std::chrono::steady_clock;

bool isRefusal(int error) {
    return error == PA_ERR_ACCESS || error == PA_ERR_AUTHKEY || error == PA_ERR_KILLED;
}

// What a stream that could not be made, or that ended, says about access.
AccessState streamFailure(int error) {
    if (isRefusal(error)) return AccessState::refused;
    if (error == PA_ERR_CONNECTIONTERMINATED) return AccessState::noServer;
    return AccessState::unknown;
}

// Counts what the stream delivers and wakes the probe's wait.
struct Recording {
    pa_threaded_mainloop* loop = nullptr;
    size_t bytes = 0;

    static void onRead(pa_stream* stream, size_t, void* self) {
        auto* recording = static_cast<Recording*>(self);
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
            recording->bytes += bytes;
            pa_stream_drop(stream);
        }
        pa_threaded_mainloop_signal(recording->loop, 0);
    }
};

// Records from `source` on a connection of its own (so a refusal is seen as such). With `proof`, the
// stream must then record and stay alive that long; without, a stream that is made is enough.
AccessState probe(const char* source, std::chrono::milliseconds proof) {
    PulseConnection connection;
    if (!connection.ensureConnected())
        return isRefusal(connection.connectError()) ? AccessState::refused : AccessState::noServer;
    const auto deadline = steady_clock::now() + PulseConnection::timeout;
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
    // A stream that must record asks for 20 ms pieces, so the first audio comes soon; one that is only
    // made asks for nothing (a monitor's latency would set its output device's).
    const bool records = proof.count() > 0;
    const uint32_t fragmentBytes = records ? 960 * sizeof(float) : uint32_t(-1);
    const auto flags = records ? PA_STREAM_ADJUST_LATENCY : PA_STREAM_NOFLAGS;
    Recording recording{connection.mainloop()};
    std::string error;
    int code = 0;
    pa_stream* stream =
        connection.openRecordStream("VopraAudio permission check", spec, source, fragmentBytes, flags,
                                    &Recording::onRead, &recording, error, &code);
    if (!stream) return streamFailure(code);
    AccessState state = AccessState::allowed;
    if (records) {
        PulseConnection::Lock lock(connection);
        auto ended = [&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)); };
        // Alive for the whole proof, then (on a server that delivers in big pieces) until it has recorded.
        connection.waitLocked(ended, std::min(deadline, steady_clock::now() + proof));
        connection.waitLocked([&] { return ended() || recording.bytes > 0; }, deadline);
        if (ended()) {
            pa_context* context = connection.context();
            const bool serverGone = !context || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context));
            state = serverGone ? AccessState::noServer : streamFailure(pa_context_errno(context));
        } else if (recording.bytes == 0) {
            state = AccessState::unknown;
        }
    }
    connection.closeStream(stream);
    return state;
}

} // namespace

asio::awaitable<AccessState> PulseAccess::state(CaptureKind kind) {
    // On the blocking pool, so the caller's executor is not held up.
    auto job = [kind] {
        if (kind == CaptureKind::microphone) return probe("@DEFAULT_SOURCE@", recordingProof);
        return probe("@DEFAULT_MONITOR@", std::chrono::milliseconds(0));
    };
    co_return co_await onBlockingPool(job);
}

} // namespace vopra

#include "Platform/Linux/PulsePrivacy.h"

#include <chrono>
#include <thread>

namespace vopra {

namespace {

enum class Access { granted, refused, noServer };

// Connects to the server and, with `recordMonitor`, records briefly from the default sink's monitor.
// Blocks for about 2 s at most.
Access probe(bool recordMonitor) {
    using namespace std::chrono;
    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    if (!loop) return Access::noServer;
    if (pa_threaded_mainloop_start(loop) < 0) {
        pa_threaded_mainloop_free(loop);
        return Access::noServer;
    }
    const auto deadline = steady_clock::now() + PulseConnection::timeout;
    auto refusal = [](int error) { return error == PA_ERR_ACCESS || error == PA_ERR_AUTHKEY; };
    // Polls `ready` under the loop lock until it says yes or no, or the deadline passes.
    auto waitFor = [&](auto ready) -> std::optional<bool> {
        while (true) {
            pa_threaded_mainloop_lock(loop);
            const std::optional<bool> answer = ready();
            pa_threaded_mainloop_unlock(loop);
            if (answer || steady_clock::now() >= deadline) return answer;
            std::this_thread::sleep_for(milliseconds(10));
        }
    };

    Access result = Access::noServer;
    pa_threaded_mainloop_lock(loop);
    pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(loop), "VopraAudio permission check");
    const bool connecting = context && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    if (context && !connecting && refusal(pa_context_errno(context))) result = Access::refused;
    pa_threaded_mainloop_unlock(loop);

    pa_stream* stream = nullptr;
    if (connecting) {
        const auto connected = waitFor([&]() -> std::optional<bool> {
            const auto state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY) return true;
            if (!PA_CONTEXT_IS_GOOD(state)) return false;
            return std::nullopt;
        });
        if (connected == true) {
            result = Access::granted;
        } else if (connected == false) {
            pa_threaded_mainloop_lock(loop);
            if (refusal(pa_context_errno(context))) result = Access::refused;
            pa_threaded_mainloop_unlock(loop);
        }
        if (connected == true && recordMonitor) {
            result = Access::noServer;
            pa_threaded_mainloop_lock(loop);
            const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
            stream = pa_stream_new(context, "VopraAudio permission check", &spec, nullptr);
            if (stream && pa_stream_connect_record(stream, "@DEFAULT_MONITOR@", nullptr, PA_STREAM_NOFLAGS) < 0) {
                if (refusal(pa_context_errno(context))) result = Access::refused;
                pa_stream_unref(stream);
                stream = nullptr;
            }
            pa_threaded_mainloop_unlock(loop);
            if (stream) {
                const auto recording = waitFor([&]() -> std::optional<bool> {
                    const auto state = pa_stream_get_state(stream);
                    if (state == PA_STREAM_READY) return true;
                    if (!PA_STREAM_IS_GOOD(state)) return false;
                    return std::nullopt;
                });
                pa_threaded_mainloop_lock(loop);
                if (recording == true) result = Access::granted;
                if (recording == false && refusal(pa_context_errno(context))) result = Access::refused;
                pa_threaded_mainloop_unlock(loop);
            }
        }
    }

    pa_threaded_mainloop_lock(loop);
    if (stream) {
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
    if (context) {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
    return result;
}

// Runs the probe on a thread of its own and resumes the caller on its executor with the answer.
asio::awaitable<Access> probeOffThread(bool recordMonitor) {
    auto initiation = [recordMonitor](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        std::thread([recordMonitor, shared] {
            const Access access = probe(recordMonitor);
            auto executor = asio::get_associated_executor(*shared);
            asio::post(executor, [shared, access]() mutable { (*shared)(access); });
        }).detach();
    };
    const Access access = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Access)>(
        std::move(initiation), asio::use_awaitable);
    co_return access;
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

PulsePrivacy::PulsePrivacy(std::shared_ptr<PulseConnection> connection) : connection(std::move(connection)) {}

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
    const auto snapshot = connection->snapshot();
    if (!snapshot) return devices;
    for (const auto& source : snapshot->sources) {
        if (!source.isMonitor) devices.push_back({source.name, source.description});
    }
    return devices;
}

std::optional<AVCaptureDevice> PulsePrivacy::defaultAudioCaptureDevice() {
    const auto snapshot = connection->snapshot();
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

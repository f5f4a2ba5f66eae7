#include "Platform/Linux/PulseSessionReportSource.h"

#include "WallClock.h"

#include "Platform/Linux/ApplicationIdentity.h"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace vopra {

namespace {

std::string property(const pa_proplist* list, const char* key) {
    const char* value = list ? pa_proplist_gets(list, key) : nullptr;
    return value ? value : "";
}

int64_t processId(const pa_proplist* list) {
    std::string text = property(list, PA_PROP_APPLICATION_PROCESS_ID);
    try {
        return text.empty() ? 0 : std::stoll(text);
    } catch (...) {
        return 0;
    }
}

std::string executableName(int64_t pid, const pa_proplist* list) {
    std::string binary = property(list, PA_PROP_APPLICATION_PROCESS_BINARY);
    if (!binary.empty()) return binary;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// The recorder's own streams (microphone, a monitor per output device, the permission probe) are one
// session of its helper, as the host knows it.
constexpr const char* ownIdentifier = "com.vopra.app.helper";
constexpr const char* ownName = "VopraAudio";

// Volume meters open peak-detecting streams; they record nothing.
bool isLevelMeter(const char* resampleMethod, const pa_proplist* list) {
    if (resampleMethod && std::string_view(resampleMethod) == "peaks") return true;
    return property(list, "resample.peaks") == "true";
}

} // namespace

struct PulseSessionReportSource::Connection {
    pa_threaded_mainloop* mainloop = nullptr;
    pa_context* context = nullptr;
    Handlers handlers;
    bool ready = false;
    bool ended = false;
    bool listed = false; // until the first listing is handed over, streams are only collected

    std::map<int64_t, AudioSessionInfo> streams; // capture streams by index, ours under ownSessionId
    std::map<uint32_t, std::pair<int64_t, bool>> playback; // sink input -> (pid, uncorked)
    const int64_t ownPid = getpid();
    // Outside the server's 32-bit indices, which PipeWire hands out again once a stream is gone.
    const int64_t ownSessionId = (int64_t(1) << 32) + ownPid;
    std::map<uint32_t, bool> ownStreams; // our capture streams -> uncorked

    bool isPlaying(int64_t pid) const {
        for (const auto& [index, entry] : playback) {
            if (entry.first == pid && entry.second) return true;
        }
        return false;
    }

    void report(const AudioSessionInfo& info) {
        if (handlers.onReport) handlers.onReport(info);
    }

    void endOnce() {
        if (ended) return;
        ended = true;
        if (handlers.onTermination) handlers.onTermination();
    }

    void onSourceOutput(const pa_source_output_info* info) {
        // Streams of modules (loopbacks, remaps) belong to no process; meters record nothing.
        if (info->client == PA_INVALID_INDEX || isLevelMeter(info->resample_method, info->proplist)) return;
        const int64_t pid = processId(info->proplist);
        if (pid == ownPid) {
            ownStreams[info->index] = !info->corked;
            updateOwnSession();
            return;
        }
        AudioSessionInfo session;
        session.sessionId = info->index;
        session.pid = pid;
        auto identity = applicationIdentities().resolve(session.pid);
        std::string identifier = identity ? identity->identifier : "";
        if (identifier.empty()) identifier = property(info->proplist, PA_PROP_APPLICATION_ID);
        if (identifier.empty()) identifier = executableName(session.pid, info->proplist);
        session.bundleIdentifier = identifier;
        session.appName = identity && identity->name ? *identity->name : property(info->proplist, PA_PROP_APPLICATION_NAME);
        if (session.appName.empty()) session.appName = identifier;
        session.isActive = !info->corked;
        session.isRecording = !info->corked;
        session.isPlaying = isPlaying(session.pid);
        store(std::move(session));
    }

    void store(AudioSessionInfo session) {
        session.timestamp = secondsSince1970();
        auto known = streams.find(session.sessionId);
        if (known != streams.end() && known->second.isActive == session.isActive &&
            known->second.isPlaying == session.isPlaying)
            return; // a volume or property change, or another of our streams: nothing a report carries
        streams[session.sessionId] = session;
        if (listed) report(session);
    }

    // One session for all our streams: recording while any of them records, ended with the last.
    void updateOwnSession() {
        if (ownStreams.empty()) {
            end(ownSessionId);
            return;
        }
        bool recording = false;
        for (const auto& [index, uncorked] : ownStreams) recording = recording || uncorked;
        AudioSessionInfo session;
        session.sessionId = ownSessionId;
        session.pid = ownPid;
        session.bundleIdentifier = ownIdentifier;
        session.appName = ownName;
        session.isActive = session.isRecording = recording;
        session.isPlaying = isPlaying(ownPid);
        store(std::move(session));
    }

    void finishListing() {
        listed = true;
        std::vector<AudioSessionInfo> sessions;
        for (const auto& [index, session] : streams) sessions.push_back(session);
        if (handlers.onListing) {
            handlers.onListing(sessions);
        } else {
            for (const auto& session : sessions) report(session);
        }
    }

    void onSourceOutputRemoved(uint32_t index) {
        if (ownStreams.erase(index)) {
            updateOwnSession();
            return;
        }
        end(index);
    }

    void end(int64_t sessionId) {
        auto known = streams.find(sessionId);
        if (known == streams.end()) return;
        AudioSessionInfo ended = known->second;
        streams.erase(known);
        if (!listed) return; // the listing will not hold it
        ended.isActive = ended.isRecording = false;
        ended.timestamp = secondsSince1970();
        report(ended);
    }

    // Playback of a recording process changes its sessions' playing flag.
    void refreshPlaying(int64_t pid) {
        for (auto& [index, session] : streams) {
            if (session.pid != pid) continue;
            bool playing = isPlaying(pid);
            if (session.isPlaying == playing) continue;
            session.isPlaying = playing;
            session.timestamp = secondsSince1970();
            if (listed) report(session);
        }
    }

    static void onState(pa_context* context, void* userdata) {
        auto* self = static_cast<Connection*>(userdata);
        switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            self->ready = true;
            pa_threaded_mainloop_signal(self->mainloop, 0);
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            if (self->ready) self->endOnce();
            pa_threaded_mainloop_signal(self->mainloop, 0);
            break;
        default: break;
        }
    }

    static void onSourceOutputInfo(pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
        if (eol || !info) return;
        static_cast<Connection*>(userdata)->onSourceOutput(info);
    }

    static void onSourceOutputListed(pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
        auto* self = static_cast<Connection*>(userdata);
        if (eol) self->finishListing(); // also after a failed listing: what came so far is all there is
        else if (info) self->onSourceOutput(info);
    }

    static void onSinkInputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
        if (eol || !info) return;
        auto* self = static_cast<Connection*>(userdata);
        int64_t pid = processId(info->proplist);
        self->playback[info->index] = {pid, !info->corked};
        self->refreshPlaying(pid);
    }

    static void onEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* userdata) {
        auto* self = static_cast<Connection*>(userdata);
        auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
        if (facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) {
            if (removed) self->onSourceOutputRemoved(index);
            else pa_operation_unref(pa_context_get_source_output_info(context, index, onSourceOutputInfo, self));
        } else if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
            if (removed) {
                auto known = self->playback.find(index);
                if (known == self->playback.end()) return;
                int64_t pid = known->second.first;
                self->playback.erase(known);
                self->refreshPlaying(pid);
            } else {
                pa_operation_unref(pa_context_get_sink_input_info(context, index, onSinkInputInfo, self));
            }
        }
    }
};

PulseSessionReportSource::PulseSessionReportSource() : connection(std::make_shared<Connection>()) {}

namespace {
BackendError unreachable(int code, std::string reason) {
    return BackendError{BackendError::Kind::unavailable, "PulseAudio", code, "cannot reach the sound server", std::move(reason)};
}
} // namespace

BackendStatus PulseSessionReportSource::launch(Handlers handlers) {
    auto& c = *connection;
    c.handlers = std::move(handlers);
    c.mainloop = pa_threaded_mainloop_new();
    if (!c.mainloop) return BackendError{BackendError::Kind::failed, "PulseAudio", 0, "cannot create the sound server main loop", {}};
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "VopraAudio session monitor");
    c.context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c.mainloop), "VopraAudio", props);
    pa_proplist_free(props);
    pa_context_set_state_callback(c.context, Connection::onState, &c);
    if (pa_context_connect(c.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(c.mainloop) < 0) {
        const int code = pa_context_errno(c.context);
        pa_context_unref(c.context);
        c.context = nullptr;
        pa_threaded_mainloop_free(c.mainloop);
        c.mainloop = nullptr;
        return unreachable(code, pa_strerror(code));
    }

    // Bounded wait for the connection: without a server every call must give up within about 2 s.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    pa_threaded_mainloop_lock(c.mainloop);
    for (;;) {
        auto state = pa_context_get_state(c.context);
        if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state) || std::chrono::steady_clock::now() > deadline) break;
        pa_threaded_mainloop_unlock(c.mainloop);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pa_threaded_mainloop_lock(c.mainloop);
    }
    if (pa_context_get_state(c.context) != PA_CONTEXT_READY) {
        const int code = pa_context_errno(c.context);
        std::string error = code ? pa_strerror(code) : "timed out";
        pa_threaded_mainloop_unlock(c.mainloop);
        pa_threaded_mainloop_stop(c.mainloop);
        pa_context_disconnect(c.context);
        pa_context_unref(c.context);
        c.context = nullptr;
        pa_threaded_mainloop_free(c.mainloop);
        c.mainloop = nullptr;
        c.handlers = {};
        return unreachable(code, std::move(error));
    }
    pa_context_set_subscribe_callback(c.context, Connection::onEvent, &c);
    pa_operation_unref(pa_context_subscribe(
        c.context, pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SINK_INPUT),
        nullptr, nullptr));
    // Playback first, so the first reports already know who plays.
    pa_operation_unref(pa_context_get_sink_input_info_list(c.context, Connection::onSinkInputInfo, &c));
    pa_operation_unref(pa_context_get_source_output_info_list(c.context, Connection::onSourceOutputListed, &c));
    pa_threaded_mainloop_unlock(c.mainloop);
    return {};
}

void PulseSessionReportSource::terminate() {
    auto& c = *connection;
    if (!c.mainloop) return;
    pa_threaded_mainloop_lock(c.mainloop);
    if (c.context) pa_context_disconnect(c.context); // the state callback reports the end
    pa_threaded_mainloop_unlock(c.mainloop);
}

PulseSessionReportSource::~PulseSessionReportSource() {
    auto& c = *connection;
    if (!c.mainloop) return;
    pa_threaded_mainloop_stop(c.mainloop);
    if (c.context) {
        pa_context_set_state_callback(c.context, nullptr, nullptr);
        pa_context_set_subscribe_callback(c.context, nullptr, nullptr);
        pa_context_disconnect(c.context);
        pa_context_unref(c.context);
    }
    pa_threaded_mainloop_free(c.mainloop);
    // A stream dropped without its end notice still owes one.
    c.endOnce();
}

} // namespace vopra

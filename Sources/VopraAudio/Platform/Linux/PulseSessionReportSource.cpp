#include "Platform/Linux/PulseSessionReportSource.h"

#include "Output.h"
#include "WallClock.h"

#include "Platform/Linux/ApplicationIdentity.h"

#include <pulse/pulseaudio.h>

#include <chrono>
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

// Gives 0 when the property is missing, is not a number or does not fit: "1234" becomes 1234,
// while "abc" makes stoll throw and ends as 0.
int64_t processId(const pa_proplist* list) {
    std::string text = property(list, PA_PROP_APPLICATION_PROCESS_ID);
    try {
        return text.empty() ? 0 : std::stoll(text);
    } catch (...) {
        return 0;
    }
}

// What a stream's client says of itself, and what PipeWire's pulse server adds from the client's socket:
// the Flatpak app id of the sandbox it found there, or the snap (whose id is "unknown" when its AppArmor
// label could not be read). A pulse client's pipewire.sec.pid is the pulse server's own connection to
// PipeWire, never the client.
ClientClaims claimsOf(const pa_proplist* list) {
    ClientClaims claims;
    claims.pid = processId(list);
    claims.binary = property(list, PA_PROP_APPLICATION_PROCESS_BINARY);
    claims.applicationId = property(list, PA_PROP_APPLICATION_ID);
    claims.applicationName = property(list, PA_PROP_APPLICATION_NAME);
    claims.flatpakId = property(list, "pipewire.access.portal.app_id");
    claims.snapId = property(list, "pipewire.snap.id");
    if (claims.snapId == "unknown") claims.snapId.clear();
    return claims;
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
    // Never reset once the context has been ready, so a lost server can be told from a connection
    // that never came up.
    bool ready = false;
    bool ended = false;
    bool listed = false; // until the first listing is handed over, streams are only collected

    // Who a client is, named once from its first stream and kept until the client goes (PipeWire hands
    // its numbers out again).
    struct Owner {
        ClientClaims claims;
        ClientIdentity identity;
        int64_t key = 0; // whose playback counts for its sessions: the host process, else the client alone
        bool own = false;
        bool doubtSaid = false;
    };
    struct Stream {
        AudioSessionInfo info;
        int64_t owner = 0;
    };
    std::map<uint32_t, Owner> owners;
    std::map<int64_t, Stream> streams; // capture streams by index, ours under ownSessionId
    std::map<uint32_t, std::pair<int64_t, bool>> playback; // sink input -> (owner key, uncorked)
    // Run from a Flatpak ourselves, our streams carry its app id too.
    const ClientClaims own = applicationIdentities().ownClaims();
    const int64_t ownPid = own.pid;
    // Outside the server's 32-bit indices, which PipeWire hands out again once a stream is gone.
    const int64_t ownSessionId = (int64_t(1) << 32) + ownPid;
    std::map<uint32_t, bool> ownStreams; // our capture streams -> uncorked

    bool isPlaying(int64_t owner) const {
        for (const auto& [index, entry] : playback) {
            if (entry.first == owner && entry.second) return true;
        }
        return false;
    }

    Owner& ownerOf(uint32_t client, const pa_proplist* list) {
        if (auto known = owners.find(client); known != owners.end()) return known->second;
        Owner owner;
        owner.claims = claimsOf(list);
        const auto& claims = owner.claims;
        owner.own = claims.pid == own.pid && claims.binary == own.binary && claims.flatpakId == own.flatpakId;
        if (owner.own) {
            owner.key = ownPid;
        } else {
            owner.identity = applicationIdentities().identifyClient(claims);
            owner.key = owner.identity.pid > 0 ? owner.identity.pid : -(int64_t(client) + 1);
        }
        return owners.emplace(client, std::move(owner)).first->second;
    }

    void sayDoubt(uint32_t client, Owner& owner) {
        if (owner.identity.doubt.empty() || owner.doubtSaid) return;
        owner.doubtSaid = true;
        printErr("[PulseSessionReportSource] Sound server client " + std::to_string(client) +
                 " says it is process " + std::to_string(owner.claims.pid) + " (" + owner.claims.binary +
                 "), which " + owner.identity.doubt + "; it is named by its own word as " +
                 owner.identity.identifier + ", without a process");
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
        auto& owner = ownerOf(info->client, info->proplist);
        if (owner.own) {
            ownStreams[info->index] = !info->corked;
            updateOwnSession();
            return;
        }
        sayDoubt(info->client, owner);
        AudioSessionInfo session;
        session.sessionId = info->index;
        session.pid = owner.identity.pid;
        session.bundleIdentifier = owner.identity.identifier;
        session.appName = owner.identity.name;
        session.isActive = !info->corked;
        session.isRecording = !info->corked;
        session.isPlaying = isPlaying(owner.key);
        store(std::move(session), owner.key);
    }

    void store(AudioSessionInfo session, int64_t owner) {
        session.timestamp = secondsSince1970();
        auto known = streams.find(session.sessionId);
        // PipeWire lists a new capture stream corked for a moment before it runs: a stream is a session from
        // the moment it records, not before.
        if (known == streams.end() && !session.isActive) return;
        if (known != streams.end() && known->second.info.isActive == session.isActive &&
            known->second.info.isPlaying == session.isPlaying)
            return; // a volume or property change, or another of our streams: nothing a report carries
        streams[session.sessionId] = {session, owner};
        if (listed) report(session);
    }

    // One session for all our streams: recording while any of them records, ended with the last.
    void updateOwnSession() {
        if (ownStreams.empty()) {
            end(ownSessionId);
            return;
        }
        bool recording = false;
        for (const auto& [index, uncorked] : ownStreams)
            recording = recording || uncorked;
        AudioSessionInfo session;
        session.sessionId = ownSessionId;
        session.pid = ownPid;
        session.bundleIdentifier = ownIdentifier;
        session.appName = ownName;
        session.isActive = session.isRecording = recording;
        session.isPlaying = isPlaying(ownPid);
        store(std::move(session), ownPid);
    }

    void finishListing() {
        listed = true;
        std::vector<AudioSessionInfo> sessions;
        for (const auto& [index, stream] : streams)
            sessions.push_back(stream.info);
        if (handlers.onListing) {
            handlers.onListing(sessions);
        } else {
            for (const auto& session : sessions)
                report(session);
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
        AudioSessionInfo ended = known->second.info;
        streams.erase(known);
        if (!listed) return; // the listing will not hold it
        ended.isActive = ended.isRecording = false;
        ended.timestamp = secondsSince1970();
        report(ended);
    }

    // Playback of a recording process changes its sessions' playing flag.
    void refreshPlaying(int64_t owner) {
        for (auto& [index, stream] : streams) {
            if (stream.owner != owner) continue;
            auto& session = stream.info;
            bool playing = isPlaying(owner);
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
        default:
            break;
        }
    }

    static void onSourceOutputInfo(pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
        // The callback comes once with the stream and once more to mark the end. A stream that
        // vanished before the query was answered gives only an error mark, which is ignored.
        if (eol || !info) return;
        static_cast<Connection*>(userdata)->onSourceOutput(info);
    }

    static void onSourceOutputListed(pa_context*, const pa_source_output_info* info, int eol,
                                     void* userdata) {
        auto* self = static_cast<Connection*>(userdata);
        if (eol)
            self->finishListing(); // also after a failed listing: what came so far is all there is
        else if (info)
            self->onSourceOutput(info);
    }

    static void onSinkInputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
        if (eol || !info) return;
        auto* self = static_cast<Connection*>(userdata);
        // Streams of modules belong to no one.
        int64_t owner =
            info->client == PA_INVALID_INDEX ? 0 : self->ownerOf(info->client, info->proplist).key;
        self->playback[info->index] = {owner, !info->corked};
        self->refreshPlaying(owner);
    }

    static void onEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                        void* userdata) {
        auto* self = static_cast<Connection*>(userdata);
        auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
        if (facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) {
            if (removed)
                self->onSourceOutputRemoved(index);
            else
                pa_operation_unref(
                    pa_context_get_source_output_info(context, index, onSourceOutputInfo, self));
        } else if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
            if (removed) {
                auto known = self->playback.find(index);
                if (known == self->playback.end()) return;
                int64_t owner = known->second.first;
                self->playback.erase(known);
                self->refreshPlaying(owner);
            } else {
                pa_operation_unref(pa_context_get_sink_input_info(context, index, onSinkInputInfo, self));
            }
        } else if (facility == PA_SUBSCRIPTION_EVENT_CLIENT && removed) {
            self->owners.erase(index);
        }
    }
};

PulseSessionReportSource::PulseSessionReportSource() : connection(std::make_shared<Connection>()) {}

namespace {
BackendError unreachable(int code, std::string reason) {
    return BackendError{BackendError::Kind::unavailable, "PulseAudio", code, "cannot reach the sound server",
                        std::move(reason)};
}
} // namespace

BackendStatus PulseSessionReportSource::launch(Handlers handlers) {
    auto& c = *connection;
    c.handlers = std::move(handlers);
    c.mainloop = pa_threaded_mainloop_new();
    if (!c.mainloop)
        return BackendError{
            BackendError::Kind::failed, "PulseAudio", 0, "cannot create the sound server main loop", {}};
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
        if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state) ||
            std::chrono::steady_clock::now() > deadline)
            break;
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
    // Clients too: a client's name is kept while it lasts.
    auto mask =
        PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_CLIENT;
    pa_operation_unref(pa_context_subscribe(c.context, pa_subscription_mask_t(mask), nullptr, nullptr));
    // Playback first, so the first reports already know who plays.
    pa_operation_unref(pa_context_get_sink_input_info_list(c.context, Connection::onSinkInputInfo, &c));
    pa_operation_unref(
        pa_context_get_source_output_info_list(c.context, Connection::onSourceOutputListed, &c));
    pa_threaded_mainloop_unlock(c.mainloop);
    return {};
}

// Only disconnects; the loop and context stay until destruction. Handlers that run on the loop
// thread must not call this, as libpulse forbids taking the lock there.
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
        // The callbacks are detached before disconnecting, so the disconnect does not call back
        // into the object being destroyed.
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

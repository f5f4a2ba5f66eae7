/*
 * Keeps one client context on a threaded main loop and turns the server's asynchronous answers
 * into blocking calls with a time limit. A caller takes the loop lock, sends a request and sleeps
 * in waitLocked(), which releases the lock so that the loop thread can run callbacks; these store
 * results and signal the loop, and the sleeper checks its condition again. The context pointer,
 * the last connect error and the streams are guarded by that lock, while the ids and the change
 * handler have their own mutexes. snapshot() connects by itself, but the stream and operation
 * calls need an earlier ensureConnected() and fail when there is no context. A server that leaves
 * a waited-for request unanswered loses its context, so the next ensureConnected() starts afresh.
 */
#include "Platform/Linux/PulseConnection.h"

#include <pulse/rtclock.h>

#include <atomic>
#include <ctime>

namespace vopra {

// Both parts are widened to 64 bits before the arithmetic, so the product does not overflow a
// narrower time type: 2 s and 5 ns give 2'000'000'005.
uint64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1'000'000'000u + uint64_t(now.tv_nsec);
}

namespace {

// Copies the text entries into a map that outlives the callback's info structure. A null `state`
// starts the walk, and pa_proplist_gets returns null for a value that is not valid text, so such
// entries are left out.
std::map<std::string, std::string> propertiesOf(const pa_proplist* list) {
    std::map<std::string, std::string> out;
    void* state = nullptr;
    while (const char* key = pa_proplist_iterate(const_cast<pa_proplist*>(list), &state)) {
        if (const char* value = pa_proplist_gets(list, key)) out[key] = value;
    }
    return out;
}

// A missing key reads as an empty string, so callers can compare the result without a separate
// test.
std::string property(const std::map<std::string, std::string>& properties, const char* key) {
    auto found = properties.find(key);
    return found == properties.end() ? std::string() : found->second;
}

} // namespace

// The first match wins, so the bus outranks the other properties: a "usb" bus with form factor
// "internal" is usb, not builtIn. With no known bus and no internal form factor, api "alsa"
// together with class "sound" still gives builtIn; either one alone falls through to
// virtualDevice.
DeviceTransport transportOf(const std::map<std::string, std::string>& properties) {
    const std::string bus = property(properties, "device.bus");
    if (bus == "usb") return DeviceTransport::usb;
    if (bus == "bluetooth") return DeviceTransport::bluetooth;
    if (bus == "pci" || bus == "isa" || bus == "platform" ||
        property(properties, "device.form_factor") == "internal") {
        return DeviceTransport::builtIn;
    }
    // Hardware the server drives directly is built in; null sinks, remaps and filters are virtual.
    if (property(properties, "device.api") == "alsa" && property(properties, "device.class") == "sound") {
        return DeviceTransport::builtIn;
    }
    return DeviceTransport::virtualDevice;
}

namespace {

// Collects the answers of one snapshot() round. It lives on that call's stack and is reached
// through the callbacks' userdata, so no callback may run once the call has returned.
struct Gathering {
    PulseConnection* connection;
    PulseSnapshot snapshot;
    // Must equal the number of requests snapshot() sends: with a higher count the wait would run
    // into the timeout, with a lower one it would end before the last list is in.
    int remaining = 5;
    bool failed = false;
    bool finished = false;
    // The C callbacks capture nothing and the connection's idFor() is private, so snapshot() lends
    // it to them here.
    std::function<DeviceID(const std::string&)> idFor;

    // Called once per request, at its end or its failure, and not per list entry. A failure is
    // remembered but does not end the round early, because the other callbacks still write into
    // this object.
    void partDone(bool ok) {
        if (!ok) failed = true;
        if (--remaining == 0) connection->complete(finished);
    }
};

} // namespace

// --- connection ----------------------------------------------------------------------------------

namespace {
// Shared by the connections of the process and used only as tallies; they order no other memory,
// so relaxed access is enough.
std::atomic<uint64_t> roundTripCount{0};
std::atomic<uint64_t> unwaitedRequestCount{0};
} // namespace

uint64_t PulseConnection::roundTrips() {
    return roundTripCount.load(std::memory_order_relaxed);
}
uint64_t PulseConnection::requestsNotWaitedFor() {
    return unwaitedRequestCount.load(std::memory_order_relaxed);
}

// If the loop cannot be created or its thread cannot start, `loop` stays null. The object still
// exists then: ensureConnected() returns false and Lock does nothing.
PulseConnection::PulseConnection() {
    loop = pa_threaded_mainloop_new();
    if (loop) {
        pa_threaded_mainloop_set_name(loop, "vopra-pulse");
        if (pa_threaded_mainloop_start(loop) < 0) {
            pa_threaded_mainloop_free(loop);
            loop = nullptr;
        }
    }
}

// The context is closed under the lock, but the lock must be released before the stop, which waits
// for the loop thread to end; that thread may need the lock to get there.
PulseConnection::~PulseConnection() {
    if (!loop) return;
    {
        Lock lock(*this);
        disconnectLocked();
    }
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
}

// Must not be created on the loop thread, where PulseAudio forbids taking this lock; callbacks
// already run with it held.
PulseConnection::Lock::Lock(PulseConnection& connection) : loop(connection.loop) {
    if (loop) pa_threaded_mainloop_lock(loop);
}

PulseConnection::Lock::~Lock() {
    if (loop) pa_threaded_mainloop_unlock(loop);
}

// The signal wakes whoever waits on this loop, not just the owner of `finished`; the others find
// their own condition unmet and go back to sleep.
void PulseConnection::complete(bool& finished) {
    finished = true; // on the loop thread, which holds the lock the waiter checks the flag under
    pa_threaded_mainloop_signal(loop, 0);
}

// The handler is called with handlerMutex held, so it must not call this method itself: the mutex
// is not recursive and the thread would block on itself.
void PulseConnection::setChangeHandler(std::function<void()> handler) {
    std::lock_guard guard(handlerMutex);
    changeHandler = std::move(handler);
}

// Signals on each state change, since ensureConnected() waits for the state to settle. The handler
// hears only of the two final states, which includes a connection attempt that fails.
void PulseConnection::contextStateChanged(pa_context* context, void* userdata) {
    auto* self = static_cast<PulseConnection*>(userdata);
    const auto state = pa_context_get_state(context);
    pa_threaded_mainloop_signal(self->loop, 0);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
        std::lock_guard guard(self->handlerMutex);
        if (self->changeHandler) self->changeHandler();
    }
}

// The kind of event and the object's index are not passed on, so a handler learns only that
// something changed and has to read the state again.
void PulseConnection::contextEvent(pa_context*, pa_subscription_event_type_t, uint32_t, void* userdata) {
    // Called under the handler lock, so that clearing the handler waits for a call in flight.
    auto* self = static_cast<PulseConnection*>(userdata);
    std::lock_guard guard(self->handlerMutex);
    if (self->changeHandler) self->changeHandler();
}

// The callbacks are removed first because pa_context_disconnect changes the state and would
// otherwise call contextStateChanged(), and through it the change handler. Disconnecting also
// cancels the context's pending operations. Without a context this does nothing.
void PulseConnection::disconnectLocked() {
    if (!ctx) return;
    pa_context_set_state_callback(ctx, nullptr, nullptr);
    pa_context_set_subscribe_callback(ctx, nullptr, nullptr);
    pa_context_disconnect(ctx);
    pa_context_unref(ctx);
    ctx = nullptr;
}

// The handler runs here on the thread that gave up waiting, with both the loop lock and
// handlerMutex held.
void PulseConnection::dropLocked() {
    disconnectLocked();
    // Nobody hears from a context we drop ourselves: tell the watcher that the server is gone.
    std::lock_guard guard(handlerMutex);
    if (changeHandler) changeHandler();
}

bool PulseConnection::waitLocked(const std::function<bool()>& done,
                                 std::chrono::steady_clock::time_point deadline) {
    // Checked before the deadline, so a condition that is already met succeeds even when no time
    // is left.
    if (done()) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !ctx) return false;
    // The loop's own timer wakes the wait at the deadline: a plain wait on the loop has none.
    struct Expiry {
        pa_threaded_mainloop* loop;
        bool expired = false;
    } expiry{loop};
    auto onExpiry = [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
        auto* e = static_cast<Expiry*>(userdata);
        e->expired = true;
        pa_threaded_mainloop_signal(e->loop, 0);
    };
    pa_context* context = ctx; // the context may be dropped while we wait; its timer goes with the loop's api
    pa_context_ref(context);
    pa_time_event* timer =
        pa_context_rttime_new(context, pa_rtclock_now() + pa_usec_t(left.count()), onExpiry, &expiry);
    // A wake-up may be meant for another waiter, so both conditions are tested again each time. A
    // context dropped meanwhile does not end the wait by itself; `done` has to cover that, as the
    // one in ensureConnected() does.
    while (!done() && !expiry.expired)
        pa_threaded_mainloop_wait(loop);
    // The timer points at `expiry` on this stack frame, so it has to be freed before returning.
    if (timer) pa_threaded_mainloop_get_api(loop)->time_free(timer);
    pa_context_unref(context);
    // Asked once more instead of reporting the expiry, so an answer that arrives together with the
    // timer still counts.
    return done();
}

int PulseConnection::connectError() {
    Lock lock(*this);
    return lastConnectError;
}

// Leaves the context ready or returns false. Several threads may call it at once: one starts the
// attempt and the others wait for the same one, each with its own time limit.
bool PulseConnection::ensureConnected() {
    if (!loop) return false;
    Lock lock(*this);
    if (ctx && pa_context_get_state(ctx) == PA_CONTEXT_READY) return true;
    // Another caller may be connecting right now: wait for its attempt rather than starting over.
    const bool connecting = ctx && PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx));
    if (!connecting) {
        // Releases a context that failed or ended earlier; such a context cannot be connected
        // again.
        disconnectLocked();
        pa_proplist* properties = pa_proplist_new();
        pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "VopraAudio");
        ctx = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), "VopraAudio", properties);
        pa_proplist_free(properties);
        if (!ctx) return false;
        pa_context_set_state_callback(ctx, &PulseConnection::contextStateChanged, this);
        roundTripCount.fetch_add(1, std::memory_order_relaxed);
        // The null server name selects the default server, and the flag keeps the library from
        // launching one when none is running.
        if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            lastConnectError = pa_context_errno(ctx);
            disconnectLocked();
            return false;
        }
    }
    // Remembers which context is being waited for, because the lock is released during the wait
    // and another thread may close or replace it.
    pa_context* attempt = ctx;
    const auto settled = [&] {
        // Has to come before the state query, as `ctx` may be null by then.
        if (ctx != attempt) return true;
        const auto state = pa_context_get_state(ctx);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    };
    waitLocked(settled, std::chrono::steady_clock::now() + timeout);
    // Another caller sharing this attempt woke first, recorded the error and closed the context,
    // so nothing is left to do here.
    if (ctx != attempt || !ctx) return false;
    if (pa_context_get_state(ctx) == PA_CONTEXT_READY) {
        lastConnectError = 0;
        // Only the caller that began the attempt subscribes, so those that joined it do not send
        // the request again.
        if (!connecting) {
            pa_context_set_subscribe_callback(ctx, &PulseConnection::contextEvent, this);
            const auto mask = pa_subscription_mask_t(
                PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK |
                PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SINK_INPUT);
            // Releasing the operation does not cancel it; the answer is simply not waited for.
            if (pa_operation* op = pa_context_subscribe(ctx, mask, nullptr, nullptr)) pa_operation_unref(op);
        }
        return true;
    }
    // A state that is still good means that the time ran out: a context still connecting after
    // 2000 ms gives PA_ERR_TIMEOUT, while a refused one gives its own error code.
    lastConnectError = PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx)) ? PA_ERR_TIMEOUT : pa_context_errno(ctx);
    disconnectLocked();
    return false;
}

// `finished` must be false on entry, and whatever the callbacks write to must last until this
// returns. `start` runs with the lock held, so no answer can arrive before it has sent all its
// requests.
bool PulseConnection::runOperation(const std::function<pa_operation*(pa_context*)>& start, bool& finished) {
    Lock lock(*this);
    if (!ctx) return false;
    pa_operation* op = start(ctx);
    if (!op) return false;
    pa_operation_unref(op);
    roundTripCount.fetch_add(1, std::memory_order_relaxed);
    pa_context* used = ctx;
    if (waitLocked([&] { return finished; }, std::chrono::steady_clock::now() + timeout)) return true;
    // A server that stops answering is dropped: its pending callbacks must never reach our stack.
    if (ctx == used) dropLocked();
    return false;
}

// Sends the request through connectRecordStreamLocked() and waits until the stream has left the
// creating state. On failure the stream is released here, so the caller has nothing to close.
pa_stream* PulseConnection::openRecordStream(const char* name, const pa_sample_spec& spec,
                                             const std::string& source, uint32_t fragmentBytes,
                                             pa_stream_flags_t flags, pa_stream_request_cb_t read,
                                             void* userdata, std::string& outError, int* outCode) {
    Lock lock(*this);
    pa_stream* stream = connectRecordStreamLocked(name, spec, source, fragmentBytes, flags, read, userdata,
                                                  {}, outError, outCode);
    if (!stream) return nullptr;
    roundTripCount.fetch_add(1, std::memory_order_relaxed);
    pa_context* used = ctx;
    const auto settled = [&] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; };
    waitLocked(settled, std::chrono::steady_clock::now() + timeout);
    if (pa_stream_get_state(stream) == PA_STREAM_READY) return stream;
    // The state and the error code are read before the teardown below, which changes the stream's
    // state.
    const bool unanswered = pa_stream_get_state(stream) == PA_STREAM_CREATING;
    const int code = unanswered ? PA_ERR_TIMEOUT : ctx ? pa_context_errno(ctx) : PA_ERR_CONNECTIONTERMINATED;
    // The read callback goes first, as the caller gets null and may discard `userdata` at once.
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    if (unanswered && ctx == used) dropLocked(); // as a query that is not answered
    outError = pa_strerror(code);
    if (outCode) *outCode = code;
    return nullptr;
}

pa_stream* PulseConnection::connectRecordStream(const char* name, const pa_sample_spec& spec,
                                                const std::string& source, uint32_t fragmentBytes,
                                                pa_stream_flags_t flags, pa_stream_request_cb_t read,
                                                void* userdata,
                                                const std::map<std::string, std::string>& properties,
                                                std::string& outError, int* outCode) {
    Lock lock(*this);
    pa_stream* stream = connectRecordStreamLocked(name, spec, source, fragmentBytes, flags, read, userdata,
                                                  properties, outError, outCode);
    // Counted only when the request went out; a failure inside the helper sends nothing to wait
    // for.
    if (stream) unwaitedRequestCount.fetch_add(1, std::memory_order_relaxed);
    return stream;
}

// Shared by both ways of opening a stream; needs the lock. The returned stream is usually still
// being created, and the caller owns it. On failure nothing is left allocated and both error
// outputs are filled, `outCode` only if given.
pa_stream* PulseConnection::connectRecordStreamLocked(const char* name, const pa_sample_spec& spec,
                                                      const std::string& source, uint32_t fragmentBytes,
                                                      pa_stream_flags_t flags, pa_stream_request_cb_t read,
                                                      void* userdata,
                                                      const std::map<std::string, std::string>& properties,
                                                      std::string& outError, int* outCode) {
    auto fail = [&](int code) -> pa_stream* {
        outError = pa_strerror(code);
        if (outCode) *outCode = code;
        return nullptr;
    };
    if (!ctx) return fail(PA_ERR_CONNECTIONTERMINATED);
    if (!pa_sample_spec_valid(&spec)) return fail(PA_ERR_INVALID);
    pa_proplist* list = pa_proplist_new();
    for (const auto& [key, value] : properties)
        pa_proplist_sets(list, key.c_str(), value.c_str());
    pa_stream* stream = pa_stream_new_with_proplist(ctx, name, &spec, nullptr, list);
    pa_proplist_free(list);
    if (!stream) return fail(pa_context_errno(ctx));
    // Wakes openRecordStream(), whose wait looks at the stream's state. It gets the connection as
    // its userdata, while the read callback gets the caller's.
    pa_stream_set_state_callback(
        stream,
        [](pa_stream*, void* self) {
            pa_threaded_mainloop_signal(static_cast<PulseConnection*>(self)->loop, 0);
        },
        this);
    pa_stream_set_read_callback(stream, read, userdata);
    // The values of -1 leave those sizes to the server; only the last field, the fragment size, is
    // chosen. For float stereo at 48000 Hz, 3840 bytes are 480 frames, or 10 ms per fragment.
    const pa_buffer_attr attributes{uint32_t(-1), uint32_t(-1), uint32_t(-1), uint32_t(-1), fragmentBytes};
    if (pa_stream_connect_record(stream, source.c_str(), &attributes, flags) < 0) {
        const int code = pa_context_errno(ctx);
        pa_stream_unref(stream);
        return fail(code);
    }
    return stream;
}

// Holding the lock means that no callback is in progress while both are removed. The caller's
// pointer is set to null, so closing the same variable twice does nothing the second time.
void PulseConnection::closeStream(pa_stream*& stream) {
    if (!stream) return;
    Lock lock(*this);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
}

// The first key gets 0x100 and the next new one 0x101; asking for the first again returns 0x100
// and leaves the counter alone. Entries are not removed, so a device that vanishes and returns
// under the same name keeps its id, also across a reconnect.
DeviceID PulseConnection::idFor(const std::string& key) {
    std::lock_guard guard(idMutex);
    auto [it, inserted] = ids.try_emplace(key, nextID);
    if (inserted) ++nextID;
    return it->second;
}

// Draws from the same counter as idFor(), so these ids cannot clash with those of sources and
// sinks.
DeviceID PulseConnection::makeObjectID() {
    std::lock_guard guard(idMutex);
    return nextID++;
}

// Without a context there is no error code to read, so the text for a refused connection stands
// in.
std::string PulseConnection::lastError() {
    Lock lock(*this);
    if (!ctx) return pa_strerror(PA_ERR_CONNECTIONREFUSED);
    return pa_strerror(pa_context_errno(ctx));
}

// Sends five requests together and waits once for them all. The result is complete or absent: if
// one part fails, the lists that did arrive are discarded.
std::optional<PulseSnapshot> PulseConnection::snapshot() {
    if (!ensureConnected()) return std::nullopt;
    Gathering gathering{this};
    gathering.idFor = [this](const std::string& key) { return idFor(key); };

    auto start = [&](pa_context* context) -> pa_operation* {
        auto onServer = [](pa_context*, const pa_server_info* info, void* userdata) {
            auto* g = static_cast<Gathering*>(userdata);
            if (info) {
                g->snapshot.defaultSourceName = info->default_source_name ? info->default_source_name : "";
                g->snapshot.defaultSinkName = info->default_sink_name ? info->default_sink_name : "";
            }
            // The server info comes in a single call, with a null pointer on failure, so it has no
            // end marker to look at.
            g->partDone(info != nullptr);
        };
        auto onSource = [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
            auto* g = static_cast<Gathering*>(userdata);
            // List callbacks run once per entry with eol 0 and then once more with a positive
            // value at the end or a negative one on error. `info` is not valid in that last call,
            // so this test has to come first.
            if (eol) return g->partDone(eol > 0);
            PulseDevice device;
            device.isSource = true;
            device.index = info->index;
            device.name = info->name ? info->name : "";
            device.description = info->description ? info->description : device.name;
            device.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
            device.rate = info->sample_spec.rate;
            device.channels = info->sample_spec.channels;
            device.running = info->state == PA_SOURCE_RUNNING;
            device.ownerModule = info->owner_module;
            device.properties = propertiesOf(info->proplist);
            device.transport = transportOf(device.properties);
            // The prefix keeps a source and a sink of the same name from sharing an id.
            device.id = g->idFor("source:" + device.name);
            g->snapshot.sources.push_back(std::move(device));
        };
        auto onSink = [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
            auto* g = static_cast<Gathering*>(userdata);
            if (eol) return g->partDone(eol > 0);
            PulseDevice device;
            device.isSource = false;
            device.index = info->index;
            device.name = info->name ? info->name : "";
            device.description = info->description ? info->description : device.name;
            device.monitorSourceName = info->monitor_source_name ? info->monitor_source_name : "";
            device.rate = info->sample_spec.rate;
            device.channels = info->sample_spec.channels;
            device.running = info->state == PA_SINK_RUNNING;
            device.ownerModule = info->owner_module;
            device.properties = propertiesOf(info->proplist);
            device.transport = transportOf(device.properties);
            // Keyed by name and not by the server's index, which can change when the device is
            // created again.
            device.id = g->idFor("sink:" + device.name);
            g->snapshot.sinks.push_back(std::move(device));
        };
        auto onOutput = [](pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
            auto* g = static_cast<Gathering*>(userdata);
            if (eol) return g->partDone(eol > 0);
            PulseSourceOutput output;
            output.source = info->source;
            output.corked = info->corked != 0;
            // A stream without a client was not opened by an application; the server made it
            // itself, for instance for a module.
            output.fromClient = info->client != PA_INVALID_INDEX;
            output.ownerModule = info->owner_module;
            if (const char* target = pa_proplist_gets(info->proplist, "target.object"))
                output.target = target;
            const char* monitor = pa_proplist_gets(info->proplist, "stream.monitor");
            // PulseAudio names the "resampler" of peak-detecting streams "peaks"; PipeWire marks them.
            output.levelMeter = (info->resample_method && std::string(info->resample_method) == "peaks") ||
                                (monitor && std::string(monitor) == "true");
            g->snapshot.sourceOutputs.push_back(output);
        };
        // Same protocol as the other lists: entries are added while eol is 0, and the closing call
        // counts the part as done.
        auto onInput = [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
            auto* g = static_cast<Gathering*>(userdata);
            if (eol) return g->partDone(eol > 0);
            PulseSinkInput input;
            input.sink = info->sink;
            input.corked = info->corked != 0;
            input.fromClient = info->client != PA_INVALID_INDEX;
            input.ownerModule = info->owner_module;
            g->snapshot.sinkInputs.push_back(input);
        };
        pa_operation* ops[] = {
            pa_context_get_server_info(context, onServer, &gathering),
            pa_context_get_source_info_list(context, onSource, &gathering),
            pa_context_get_sink_info_list(context, onSink, &gathering),
            pa_context_get_source_output_info_list(context, onOutput, &gathering),
            pa_context_get_sink_input_info_list(context, onInput, &gathering),
        };
        pa_operation* last = nullptr;
        for (auto* op : ops) {
            // A request that could not be sent gets no callback, so its part is counted here. If
            // one of five fails, `remaining` drops to 4 and the other four answers still bring it
            // to 0.
            if (!op) {
                gathering.failed = true;
                gathering.partDone(false);
                continue;
            }
            // runOperation() takes a single operation, so only the last one is handed over and the
            // earlier references are released, which does not cancel them. If none could be sent,
            // null goes back and the wait is skipped.
            if (last) pa_operation_unref(last);
            last = op;
        }
        return last;
    };
    bool& finished = gathering.finished;
    // `failed` is read only after a completed round; on a timeout the context has been dropped, so
    // no callback can still write to `gathering`.
    if (!runOperation(start, finished) || gathering.failed) return std::nullopt;
    // A member is not moved out implicitly on return, so without std::move the lists would be
    // copied.
    return std::move(gathering.snapshot);
}

// Must run on the loop thread or under the loop lock, like other calls on a stream. The stream has
// to carry float samples: a fragment of 4096 bytes adds 1024 of them, counted across all channels.
void appendReadableSamples(pa_stream* stream, std::vector<float>& pending) {
    const void* data = nullptr;
    size_t bytes = 0;
    // An empty queue peeks as 0 bytes; asking for the readable size first would cost a call per fragment.
    while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
        const size_t count = bytes / sizeof(float);
        if (data) {
            const auto* samples = static_cast<const float*>(data);
            pending.insert(pending.end(), samples, samples + count);
        } else {
            // A null pointer with a size marks a hole. Filling it with as many zeros keeps later
            // samples at their right place in time.
            pending.resize(pending.size() + count, 0.0f);
        }
        // Releases the fragment, so its samples must have been copied by now. Without this the
        // next peek would return the same fragment and the loop would not end.
        pa_stream_drop(stream);
    }
}

} // namespace vopra

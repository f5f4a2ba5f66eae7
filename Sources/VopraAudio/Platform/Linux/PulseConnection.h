#pragma once
// One connection to the sound server (PulseAudio, or PipeWire's pulse server) on a threaded main loop,
// shared by the hardware provider and the engines.
//
// The connection is made on first use and again after the server went away; a server that does not
// answer makes each call give up within `timeout`. Sources and sinks get stable non-zero ids for the
// life of the connection object, keyed by their names.

#include "Platform/DeviceDirectory.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vopra {

// CLOCK_MONOTONIC in ns: the host time of delivered audio.
uint64_t monotonicNanoseconds();

// Appends everything the record stream holds to `pending` as float samples; a hole becomes silence.
void appendReadableSamples(pa_stream* stream, std::vector<float>& pending);

// The record streams' block cutter: appends what the stream holds to `pending`, hands `onBlock` the start of
// each whole block of `blockSamples` in order, and keeps the rest for the next call.
template <class OnBlock>
void readWholeBlocks(pa_stream* stream, std::vector<float>& pending, size_t blockSamples, OnBlock&& onBlock) {
    appendReadableSamples(stream, pending);
    size_t offset = 0;
    for (; blockSamples > 0 && pending.size() - offset >= blockSamples; offset += blockSamples) {
        onBlock(pending.data() + offset);
    }
    pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(offset));
}

// The directory's types under the names the sound-server code grew up with.
using PulseDevice = DeviceInfo;
using PulseSourceOutput = CaptureStreamInfo;
using PulseSinkInput = PlaybackStreamInfo;
using PulseSnapshot = DeviceSnapshot;

// The transport a device's server properties suggest.
DeviceTransport transportOf(const std::map<std::string, std::string>& properties);

class PulseConnection {
public:
    static constexpr std::chrono::milliseconds timeout{2000};

    PulseConnection();
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Connects when not connected. False when no server answered; `connectError()` says why.
    bool ensureConnected();
    // The error code of the last failed connection attempt (PA_ERR_*), 0 after a success.
    int connectError();
    // Server info, sources, sinks, capture and playback streams, asked in one round; nothing without a
    // server.
    std::optional<PulseSnapshot> snapshot();
    // The server's last error text.
    std::string lastError();

    // Ids for objects that are not the server's (taps, aggregate devices).
    DeviceID makeObjectID();

    // Called on the loop thread after every change the server announces and when the connection is lost.
    // It must return at once; clearing it waits for a call in progress.
    void setChangeHandler(std::function<void()> handler);

    // Holds the loop lock: callbacks of the loop thread are not running while it is held.
    class Lock {
    public:
        explicit Lock(PulseConnection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop;
    };
    // The context; use under a Lock, and only after ensureConnected() said yes.
    pa_context* context() { return ctx; }
    pa_threaded_mainloop* mainloop() { return loop; }

    // Runs `start` under the lock and waits on the loop until `finished` is set by a callback (through
    // complete()) or the timeout passes. `start` returns the operation it began (or null when it could not).
    bool runOperation(const std::function<pa_operation*(pa_context*)>& start, bool& finished);
    // A float32 record stream on `source`, connected and ready, whose `read` callback runs on the loop
    // thread. Null on failure, with the server's words in `outError` and its code in `outCode` when given.
    // Call without the lock.
    pa_stream* openRecordStream(const char* name, const pa_sample_spec& spec, const std::string& source,
                                uint32_t fragmentBytes, pa_stream_flags_t flags, pa_stream_request_cb_t read,
                                void* userdata, std::string& outError, int* outCode = nullptr);
    // The same with `properties` for the server, returned as soon as it is asked for (a caller opening
    // several waits for none of them): it gets ready when the server says so, and a refusal shows in its
    // state. Call without the lock.
    pa_stream* connectRecordStream(const char* name, const pa_sample_spec& spec, const std::string& source,
                                   uint32_t fragmentBytes, pa_stream_flags_t flags,
                                   pa_stream_request_cb_t read, void* userdata,
                                   const std::map<std::string, std::string>& properties,
                                   std::string& outError, int* outCode = nullptr);
    // Disconnects and releases the stream; after it returns no callback of the stream runs. Call without
    // the lock.
    void closeStream(pa_stream*& stream);

    // Sets a runOperation flag from a loop callback and wakes the waiter.
    void complete(bool& finished);
    // Waits on the loop, under a Lock (released while waiting), until `done()` or the deadline; a loop
    // callback that changes what `done` reads signals the loop.
    bool waitLocked(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);

    // Requests answered by the server and waited for, by every connection in the process (connecting,
    // each operation or round of pipelined operations, each stream set-up): what a start costs.
    static uint64_t roundTrips();
    // Requests sent without waiting for the answer (streams set up in the background).
    static uint64_t requestsNotWaitedFor();

private:
    static void contextStateChanged(pa_context* context, void* self);
    static void contextEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                             void* self);
    DeviceID idFor(const std::string& key);
    void disconnectLocked();
    pa_stream* connectRecordStreamLocked(const char* name, const pa_sample_spec& spec,
                                         const std::string& source, uint32_t fragmentBytes,
                                         pa_stream_flags_t flags, pa_stream_request_cb_t read, void* userdata,
                                         const std::map<std::string, std::string>& properties,
                                         std::string& outError, int* outCode);
    // Drops a connection that stopped answering, and says so to the change handler.
    void dropLocked();

    pa_threaded_mainloop* loop = nullptr;
    pa_context* ctx = nullptr;
    int lastConnectError = 0;
    std::mutex idMutex;
    std::map<std::string, DeviceID> ids;
    DeviceID nextID = 0x100;
    std::mutex handlerMutex;
    std::function<void()> changeHandler;
};

} // namespace vopra

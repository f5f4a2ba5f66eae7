#include "Platform/Linux/PulseOutputMonitor.h"

#include "Platform/Linux/PulseDeviceDirectory.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>

namespace vopra {

namespace {

BackendError pulseError(int code, std::string message) {
    BackendError::Kind kind = BackendError::Kind::failed;
    switch (code) {
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_TIMEOUT:
    case PA_ERR_KILLED:
        kind = BackendError::Kind::unavailable;
        break;
    case PA_ERR_NOENTITY:
        kind = BackendError::Kind::notFound;
        break;
    case PA_ERR_ACCESS:
    case PA_ERR_INVALID:
    case PA_ERR_NOTSUPPORTED:
        kind = BackendError::Kind::refused;
        break;
    default:
        break;
    }
    if (message.empty()) message = pa_strerror(code);
    return BackendError{kind, "PulseAudio", code, std::move(message)};
}

// An extra sink's queue holds a second at most (a sink with a long buffer hands over big pieces). A sink
// that runs ahead of the default one (its own clock, a burst after a stall) keeps more queued than it
// needs: when its lowest level over `trimEvery` blocks, after taking, is above a block, it is cut back to
// half a block, so the lag cannot grow: a block more would have been there in time all along.
constexpr uint32_t trimEvery = 50;

void drain(pa_stream* stream) {
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0)
        pa_stream_drop(stream);
}

std::string property(const PulseDevice& device, const char* key) {
    auto found = device.properties.find(key);
    return found == device.properties.end() ? std::string() : found->second;
}

// Whether the stream records the sink's monitor. PipeWire reports a capture stream that is unlinked for a
// moment (its session manager linking it again) on no source at all; the sink it asks for still names it.
bool records(const PulseSourceOutput& output, const PulseSnapshot& snapshot, const PulseDevice& sink) {
    if (output.source == PA_INVALID_INDEX) {
        return !output.target.empty() &&
               (output.target == sink.name || output.target == sink.monitorSourceName ||
                output.target == property(sink, "object.serial"));
    }
    const PulseDevice* monitor = snapshot.source(sink.monitorSourceName);
    return monitor && output.source == monitor->index;
}

// Whether the sink's monitor feeds an input device: a remap or virtual source names it as its master
// (PulseAudio), or a module records it without playing anywhere (PipeWire's remap). That is a microphone's
// feed: mixing it would put the microphone's own speech into the system track and into the echo
// canceller's reference.
bool feedsInput(const PulseSnapshot& snapshot, const PulseDevice& sink) {
    for (const auto& source : snapshot.sources) {
        if (property(source, "device.master_device") == sink.monitorSourceName) return true;
    }
    for (const auto& output : snapshot.sourceOutputs) {
        if (output.fromClient || !records(output, snapshot, sink)) continue;
        const bool playsSomewhere =
            std::any_of(snapshot.sinkInputs.begin(), snapshot.sinkInputs.end(), [&](const auto& input) {
                return !input.fromClient && input.ownerModule == output.ownerModule;
            });
        if (!playsSomewhere) return true;
    }
    return false;
}

// Whether what the sink plays is not to be mixed in: it feeds an input device, or a module forwards it into
// another sink that is heard itself (a loopback of its monitor, a combined sink, an echo-cancel or remap
// sink over a master), so it would be heard twice. Audio forwarded into a microphone's feed (a loopback
// standing in for a room's echo) is not heard elsewhere: such a sink stays in.
bool leftOut(const PulseSnapshot& snapshot, const PulseDevice& sink) {
    if (feedsInput(snapshot, sink)) return true;
    std::vector<uint32_t> forwarders; // modules that carry this sink's audio on
    for (const auto& output : snapshot.sourceOutputs) {
        if (!output.fromClient && records(output, snapshot, sink)) forwarders.push_back(output.ownerModule);
    }
    if (sink.ownerModule != PA_INVALID_INDEX) forwarders.push_back(sink.ownerModule);
    for (const auto& input : snapshot.sinkInputs) {
        if (input.fromClient || input.sink == sink.index) continue;
        if (std::find(forwarders.begin(), forwarders.end(), input.ownerModule) == forwarders.end()) continue;
        for (const auto& target : snapshot.sinks) {
            if (target.index == input.sink && !feedsInput(snapshot, target)) return true;
        }
    }
    return false;
}

// PipeWire's pulse server gives its devices the node's properties.
bool onPipeWire(const PulseDevice& device) {
    return !property(device, "object.serial").empty() || !property(device, "media.class").empty();
}

} // namespace

// --- sample queue ----------------------------------------------------------------------------------

void SampleQueue::reserve(size_t capacity) {
    ring.assign(capacity, 0.0f);
    clear();
}

void SampleQueue::push(const float* samples, size_t n) {
    if (ring.empty()) return;
    if (n > ring.size()) {
        if (samples) samples += n - ring.size();
        n = ring.size();
    }
    if (count + n > ring.size()) drop(count + n - ring.size());
    size_t end = (start + count) % ring.size();
    while (n > 0) {
        const size_t part = std::min(n, ring.size() - end);
        if (samples) {
            std::memcpy(ring.data() + end, samples, part * sizeof(float));
            samples += part;
        } else {
            std::fill_n(ring.data() + end, part, 0.0f);
        }
        count += part;
        n -= part;
        end = 0;
    }
}

void SampleQueue::drop(size_t n) {
    n = std::min(n, count);
    if (n == 0) return;
    start = (start + n) % ring.size();
    count -= n;
}

void SampleQueue::addTo(float* out, size_t n) {
    n = std::min(n, count);
    for (size_t i = 0, at = start; i < n; ++i, at = at + 1 == ring.size() ? 0 : at + 1)
        out[i] += ring[at];
    drop(n);
}

// --- monitors ----------------------------------------------------------------------------------------

PulseOutputMonitors::PulseOutputMonitors(std::shared_ptr<PulseDeviceDirectory> directory)
    : directory(std::move(directory)) {}

BackendResult<OutputMonitorFormat> PulseOutputMonitors::currentFormat(bool mono) {
    const auto snapshot = directory->current();
    if (!snapshot) return pulseError(PA_ERR_CONNECTIONREFUSED, "");
    const auto* sink = snapshot->defaultOutput();
    if (!sink) return pulseError(PA_ERR_NOENTITY, "no default sink");
    return OutputMonitorFormat{sink->rate, mono ? 1u : std::max<uint32_t>(sink->channels, 1)};
}

std::unique_ptr<OutputMonitor> PulseOutputMonitors::make(OutputMonitorFormat format,
                                                         uint32_t framesPerBlock) {
    return std::make_unique<PulseOutputMonitor>(directory, format, framesPerBlock);
}

PulseOutputMonitor::PulseOutputMonitor(std::shared_ptr<PulseDeviceDirectory> directory,
                                       OutputMonitorFormat format, uint32_t framesPerBlock)
    : directory(std::move(directory)), connection(this->directory->connection()), format(format),
      framesPerBlock(std::max<uint32_t>(framesPerBlock, 1)) {
    const size_t blockSamples = size_t(this->framesPerBlock) * std::max<uint32_t>(format.channels, 1);
    // What the server hands over between two of our wake-ups fits without growing.
    pending.reserve(blockSamples * 8);
    for (auto& extra : extras)
        extra.owner = this;
    subscription = this->directory->subscribe(
        {[this](const std::shared_ptr<const PulseSnapshot>& snapshot) { serverChanged(snapshot); },
         [this](bool serverAway) { return wantsRetry(serverAway); }});
}

PulseOutputMonitor::~PulseOutputMonitor() {
    directory->unsubscribe(subscription);
    stop();
}

std::vector<std::string> FeedMemory::update(const PulseSnapshot& snapshot, Clock::time_point now) {
    std::vector<std::string> feeding;
    for (const auto& sink : snapshot.sinks) {
        if (feedsInput(snapshot, sink)) feeding.push_back(sink.name);
    }
    for (const auto& name : feeding)
        missingSince[name] = Clock::time_point{};
    std::vector<std::string> kept;
    for (auto it = missingSince.begin(); it != missingSince.end();) {
        auto& [name, since] = *it;
        if (std::find(feeding.begin(), feeding.end(), name) != feeding.end()) {
            ++it;
            continue;
        }
        if (since == Clock::time_point{}) since = now;
        if (!snapshot.sink(name) || now - since > grace) {
            it = missingSince.erase(it);
            continue;
        }
        kept.push_back(name);
        ++it;
    }
    return kept;
}

std::vector<std::string> PulseOutputMonitor::mixedSinks(const PulseSnapshot& snapshot,
                                                        const std::string& defaultSink,
                                                        const std::vector<std::string>& leaveOut) {
    std::vector<std::string> playing, idle;
    for (const auto& sink : snapshot.sinks) {
        if (sink.name == defaultSink || sink.monitorSourceName.empty() || leftOut(snapshot, sink)) continue;
        if (std::find(leaveOut.begin(), leaveOut.end(), sink.name) != leaveOut.end()) continue;
        // From its playback streams, not its state: a sink whose monitor is recorded (by us, too) runs.
        bool plays = false, hasPlayer = false;
        for (const auto& input : snapshot.sinkInputs) {
            if (input.sink != sink.index) continue;
            hasPlayer = true;
            plays = plays || !input.corked;
        }
        // On PipeWire a stream that lets the sink suspend misses the start of its later playbacks, and one
        // that keeps it awake costs a running device: a sink gets one once a player is there, paused or not
        // (a new player's audio comes after its stream).
        if (onPipeWire(sink) && !hasPlayer) continue;
        (plays ? playing : idle).push_back(sink.name);
    }
    // With more sinks than streams, those that play now are heard.
    playing.insert(playing.end(), idle.begin(), idle.end());
    if (playing.size() > maxExtraSinks) playing.resize(maxExtraSinks);
    return playing;
}

BackendStatus PulseOutputMonitor::start(Callback newCallback) {
    {
        std::lock_guard guard(mutex);
        if (started) return {};
    }
    const auto snapshot = directory->current();
    if (!snapshot) return pulseError(PA_ERR_CONNECTIONREFUSED, "");
    const auto* sink = snapshot->defaultOutput();
    if (!sink) return pulseError(PA_ERR_NOENTITY, "no default sink");
    {
        // No stream of ours is open: the loop thread reads none of these now.
        PulseConnection::Lock lock(connection);
        callback = std::move(newCallback);
        sampleTime = 0;
    }
    BackendStatus status = openStream(*sink, true);
    if (!status) return status;
    {
        std::lock_guard guard(mutex);
        followedSink = snapshot->defaultSinkName;
    }
    followSinks(*snapshot);
    return {};
}

void PulseOutputMonitor::stop() {
    std::lock_guard guard(mutex);
    connection.closeStream(stream);
    for (auto& extra : extras) {
        connection.closeStream(extra.stream);
        extra.sink.clear();
    }
    started = false;
}

bool PulseOutputMonitor::wantsRetry(bool) {
    std::lock_guard guard(mutex);
    if (!started) return false;
    if (streamDead()) return true;
    return std::any_of(extras.begin(), extras.end(), [&](const Extra& extra) { return extraDead(extra); });
}

bool PulseOutputMonitor::streamDead() {
    if (!started) return false;
    PulseConnection::Lock lock(connection);
    return !stream || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream));
}

bool PulseOutputMonitor::extraDead(const Extra& extra) {
    if (extra.sink.empty()) return false;
    PulseConnection::Lock lock(connection);
    return !extra.stream || !PA_STREAM_IS_GOOD(pa_stream_get_state(extra.stream));
}

// After each re-read: a stream that died is opened again (a started monitor keeps running, as hardware
// does: when the server went away its streams went with it; the sample time runs on), the stream follows
// the default sink, and the other sinks' streams follow what plays. Until the default sink is back, the
// next change or retry tries again.
void PulseOutputMonitor::serverChanged(const std::shared_ptr<const PulseSnapshot>& snapshot) {
    if (!snapshot) return; // the server went away; the retries bring it back
    const auto* sink = snapshot->defaultOutput();
    if (!sink) return;
    bool dead = false;
    {
        std::lock_guard guard(mutex);
        dead = streamDead();
        if (dead) connection.closeStream(stream);
    }
    if (dead && openStream(*sink, false)) {
        std::lock_guard guard(mutex);
        followedSink = snapshot->defaultSinkName;
    }
    {
        std::lock_guard guard(mutex);
        if (!started) return;
        if (snapshot->defaultSinkName != followedSink) {
            followedSink = snapshot->defaultSinkName;
            // The stream moves to the new monitor. Under our lock, which closing a stream needs, so it stays
            // valid.
            PulseConnection::Lock lock(connection);
            if (stream && pa_stream_get_state(stream) == PA_STREAM_READY && connection.context()) {
                pa_operation* op =
                    pa_context_move_source_output_by_name(connection.context(), pa_stream_get_index(stream),
                                                          sink->monitorSourceName.c_str(), nullptr, nullptr);
                if (op) pa_operation_unref(op);
            }
        }
    }
    followSinks(*snapshot);
}

void PulseOutputMonitor::followSinks(const PulseSnapshot& snapshot) {
    std::lock_guard follow(followMutex);
    // The new default sink's extra stream goes (the default's own stream hears it), the previous default
    // gets one.
    std::vector<std::string> wanted = mixedSinks(snapshot, snapshot.defaultSinkName,
                                                 feeds.update(snapshot, std::chrono::steady_clock::now()));
    {
        std::lock_guard guard(mutex);
        if (!started) return;
        for (auto& extra : extras) {
            if (extra.sink.empty()) continue;
            const bool still = std::find(wanted.begin(), wanted.end(), extra.sink) != wanted.end();
            if (still && !extraDead(extra)) continue;
            connection.closeStream(extra.stream); // no callback of it runs after this
            extra.sink.clear();
        }
    }
    for (const auto& name : wanted) {
        const auto* sink = snapshot.sink(name);
        Extra* slot = nullptr;
        {
            std::lock_guard guard(mutex);
            if (!started) return;
            if (std::any_of(extras.begin(), extras.end(),
                            [&](const Extra& extra) { return extra.sink == name; }))
                continue;
            for (auto& extra : extras) {
                if (extra.sink.empty()) {
                    slot = &extra;
                    break;
                }
            }
            if (!slot) return; // as many as we mix
            slot->sink = name;
            // Made once per slot, off the loop thread, which does not touch a slot without a stream.
            if (slot->queue.capacity() == 0) {
                slot->queue.reserve(size_t(format.rate) * std::max<uint32_t>(format.channels, 1));
            }
        }
        int code = 0;
        std::string error;
        pa_stream* opened =
            openMonitorStream(*sink, framesPerBlock, true, &PulseOutputMonitor::extraRead, slot, code, error);
        {
            std::lock_guard guard(mutex);
            if (started && slot->sink == name) {
                if (opened) {
                    PulseConnection::Lock lock(connection);
                    slot->queue.clear();
                    slot->lowest = SIZE_MAX;
                    slot->blocks = 0;
                    slot->stream = opened;
                    opened = nullptr;
                } else {
                    slot->sink.clear(); // the next change tries again
                }
            }
        }
        if (opened) connection.closeStream(opened); // stopped meanwhile
    }
}

pa_stream* PulseOutputMonitor::openMonitorStream(const PulseDevice& sink, uint32_t fragmentFrames, bool extra,
                                                 void (*read)(pa_stream*, size_t, void*), void* userdata,
                                                 int& outCode, std::string& outError) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, format.rate, uint8_t(format.channels)};
    // A fragment of one block: a shorter one also makes the server run the whole output device at that
    // latency, waking it (and us) more often.
    const uint32_t fragment = uint32_t(fragmentFrames * pa_frame_size(&spec));
    if (!extra) {
        // It paces delivery, so it keeps the default sink awake; it moves with the default.
        return connection.openRecordStream("System audio", spec, sink.monitorSourceName, fragment,
                                           PA_STREAM_ADJUST_LATENCY, read, userdata, outError, &outCode);
    }
    // Open while the sink is idle, so that its first sound is heard: a stream opened once it plays misses
    // what the sink rendered before (up to its whole latency). It does not keep an idle sink from
    // suspending, and a suspended sink delivers nothing. It stays on this sink: when the sink goes, the
    // server would otherwise move it to the default source, a microphone. PipeWire's pulse server takes a
    // node property for that (with the no-move flag it ends the stream whenever the sink stops running).
    static const std::map<std::string, std::string> properties{{"node.dont-reconnect", "true"}};
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND |
                                         (onPipeWire(sink) ? 0 : PA_STREAM_DONT_MOVE));
    return connection.connectRecordStream("System audio", spec, sink.monitorSourceName, fragment, flags, read,
                                          userdata, properties, outError, &outCode);
}

BackendStatus PulseOutputMonitor::openStream(const PulseDevice& sink, bool starting) {
    std::string error;
    int code = 0;
    pa_stream* opened =
        openMonitorStream(sink, framesPerBlock, false, &PulseOutputMonitor::streamRead, this, code, error);
    if (!opened) return pulseError(code, error);
    {
        std::lock_guard guard(mutex);
        if (!stream && started != starting) {
            PulseConnection::Lock lock(connection);
            pending.clear(); // what the previous stream left is not continued by this one
            stream = opened;
            started = true;
            opened = nullptr;
        }
    }
    // Stopped meanwhile, or started by another call: this stream is not needed.
    if (opened) connection.closeStream(opened);
    return {};
}

void PulseOutputMonitor::extraRead(pa_stream* from, size_t, void* userdata) {
    auto* extra = static_cast<Extra*>(userdata);
    if (from != extra->stream) return drain(from); // opened but not (yet, or any more) mixed
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_peek(from, &data, &bytes) == 0 && bytes > 0) {
        extra->queue.push(static_cast<const float*>(data), bytes / sizeof(float)); // a hole is silence
        pa_stream_drop(from);
    }
}

// Adds a block's worth of each playing sink to `block`. A sink whose queue is short this time adds silence
// and keeps what it has for the next block: it is a block late from then on, which absorbs the jitter
// between its stream and the default's. Taking the part it has and padding would keep it earlier, but
// puts a hole into its audio at each late delivery.
void PulseOutputMonitor::mixExtras(float* block) {
    const size_t channels = std::max<uint32_t>(format.channels, 1);
    const size_t n = size_t(framesPerBlock) * channels;
    const size_t headroom = size_t(framesPerBlock / 2) * channels; // whole frames
    bool mixed = false;
    for (auto& extra : extras) {
        if (!extra.stream) continue;
        if (extra.queue.size() >= n) {
            extra.queue.addTo(block, n);
            mixed = true;
        }
        extra.lowest = std::min(extra.lowest, extra.queue.size());
        if (++extra.blocks < trimEvery) continue;
        if (extra.lowest > n) extra.queue.drop(extra.lowest - headroom);
        extra.lowest = SIZE_MAX;
        extra.blocks = 0;
    }
    if (!mixed) return;
    for (size_t i = 0; i < n; ++i)
        block[i] = std::clamp(block[i], -1.0f, 1.0f);
}

void PulseOutputMonitor::streamRead(pa_stream* from, size_t, void* userdata) {
    auto* self = static_cast<PulseOutputMonitor*>(userdata);
    if (from != self->stream) return drain(from); // opened but not (yet, or any more) ours
    const uint32_t channels = std::max<uint32_t>(self->format.channels, 1);
    readWholeBlocks(from, self->pending, size_t(self->framesPerBlock) * channels, [&](float* samples) {
        self->mixExtras(samples);
        const OutputMonitorBlock block{samples, self->framesPerBlock, channels, self->sampleTime,
                                       monotonicNanoseconds()};
        if (self->callback) self->callback(block);
        self->sampleTime += double(self->framesPerBlock);
    });
}

} // namespace vopra

#include "Platform/Linux/PulseOutputMonitor.h"

#include "Platform/Linux/PulseDeviceDirectory.h"

#include <algorithm>

namespace vopra {

namespace {

BackendError pulseError(int code, std::string message) {
    BackendError::Kind kind = BackendError::Kind::failed;
    switch (code) {
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_TIMEOUT:
    case PA_ERR_KILLED: kind = BackendError::Kind::unavailable; break;
    case PA_ERR_NOENTITY: kind = BackendError::Kind::notFound; break;
    case PA_ERR_ACCESS:
    case PA_ERR_INVALID:
    case PA_ERR_NOTSUPPORTED: kind = BackendError::Kind::refused; break;
    default: break;
    }
    if (message.empty()) message = pa_strerror(code);
    return BackendError{kind, "PulseAudio", code, std::move(message)};
}

} // namespace

PulseOutputMonitors::PulseOutputMonitors(std::shared_ptr<PulseDeviceDirectory> directory)
    : directory(std::move(directory)) {}

BackendResult<OutputMonitorFormat> PulseOutputMonitors::currentFormat(bool mono) {
    const auto snapshot = directory->current();
    if (!snapshot) return pulseError(PA_ERR_CONNECTIONREFUSED, "");
    const auto* sink = snapshot->defaultOutput();
    if (!sink) return pulseError(PA_ERR_NOENTITY, "no default sink");
    return OutputMonitorFormat{sink->rate, mono ? 1u : std::max<uint32_t>(sink->channels, 1)};
}

std::unique_ptr<OutputMonitor> PulseOutputMonitors::make(OutputMonitorFormat format, uint32_t framesPerBlock) {
    return std::make_unique<PulseOutputMonitor>(directory, format, framesPerBlock);
}

PulseOutputMonitor::PulseOutputMonitor(std::shared_ptr<PulseDeviceDirectory> directory, OutputMonitorFormat format,
                                       uint32_t framesPerBlock)
    : directory(std::move(directory)), connection(this->directory->connection()), format(format),
      framesPerBlock(std::max<uint32_t>(framesPerBlock, 1)) {
    // What the server hands over between two of our wake-ups fits without growing.
    pending.reserve(size_t(this->framesPerBlock) * 8 * std::max<uint32_t>(format.channels, 1));
    subscription = this->directory->subscribe(
        {[this](const std::shared_ptr<const PulseSnapshot>& snapshot) { serverChanged(snapshot); },
         [this](bool serverAway) { return wantsRetry(serverAway); }});
}

PulseOutputMonitor::~PulseOutputMonitor() {
    directory->unsubscribe(subscription);
    stop();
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
        // No stream of ours is open: the loop thread reads neither field now.
        PulseConnection::Lock lock(connection);
        callback = std::move(newCallback);
        sampleTime = 0;
    }
    BackendStatus status = openStream(*sink, true);
    if (!status) return status;
    std::lock_guard guard(mutex);
    followedSink = snapshot->defaultSinkName;
    return {};
}

void PulseOutputMonitor::stop() {
    std::lock_guard guard(mutex);
    connection.closeStream(stream);
    started = false;
}

bool PulseOutputMonitor::wantsRetry(bool) {
    std::lock_guard guard(mutex);
    return streamDead();
}

bool PulseOutputMonitor::streamDead() {
    if (!started) return false;
    PulseConnection::Lock lock(connection);
    return !stream || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream));
}

// After each re-read: a stream that died is opened again (a started monitor keeps running, as hardware
// does: when the server went away its stream went with it; the sample time runs on), and the stream
// follows the default sink. Until the default sink is back, the next change or retry tries again.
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
        return;
    }
    std::lock_guard guard(mutex);
    if (!started || snapshot->defaultSinkName == followedSink) return;
    followedSink = snapshot->defaultSinkName;
    // The stream moves to the new monitor. Under our lock, which closing a stream needs, so it stays valid.
    PulseConnection::Lock lock(connection);
    if (!stream || pa_stream_get_state(stream) != PA_STREAM_READY || !connection.context()) return;
    pa_operation* op = pa_context_move_source_output_by_name(connection.context(), pa_stream_get_index(stream),
                                                             sink->monitorSourceName.c_str(), nullptr, nullptr);
    if (op) pa_operation_unref(op);
}

BackendStatus PulseOutputMonitor::openStream(const PulseDevice& sink, bool starting) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, format.rate, uint8_t(format.channels)};
    std::string error;
    int code = 0;
    // A fragment of one block: a shorter one also makes the server run the whole output device at that
    // latency, waking it (and us) more often.
    pa_stream* opened = connection.openRecordStream(
        "System audio", spec, sink.monitorSourceName, uint32_t(framesPerBlock * pa_frame_size(&spec)),
        PA_STREAM_ADJUST_LATENCY, &PulseOutputMonitor::streamRead, this, error, &code);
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

void PulseOutputMonitor::streamRead(pa_stream* from, size_t, void* userdata) {
    auto* self = static_cast<PulseOutputMonitor*>(userdata);
    if (from != self->stream) {
        // Opened but not (yet, or any more) ours: its audio goes nowhere.
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_peek(from, &data, &bytes) == 0 && bytes > 0) pa_stream_drop(from);
        return;
    }
    auto& pending = self->pending;
    appendReadableSamples(from, pending);
    const uint32_t channels = std::max<uint32_t>(self->format.channels, 1);
    const size_t chunk = size_t(self->framesPerBlock) * channels;
    size_t offset = 0;
    while (pending.size() - offset >= chunk) {
        OutputMonitorBlock block{pending.data() + offset, self->framesPerBlock, channels, self->sampleTime,
                                 monotonicNanoseconds()};
        if (self->callback) self->callback(block);
        self->sampleTime += double(self->framesPerBlock);
        offset += chunk;
    }
    pending.erase(pending.begin(), pending.begin() + long(offset));
}

} // namespace vopra

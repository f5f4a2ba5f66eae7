/*
 * Opens a float32 record stream on a named source and hands its audio to a callback in blocks of a
 * fixed frame count. A stream object is built first and connected by a separate step, which passes
 * its raw address to the connection as callback data. From then on the loop thread drives
 * delivery, while other threads reach the stream handle only under the connection's lock.
 */
#include "Platform/Linux/PulseInputStream.h"

#include "Platform/Linux/PulseConnection.h"

#include <vector>

namespace vopra {

namespace {

class PulseInputStream final : public InputStream {
public:
    PulseInputStream(std::shared_ptr<PulseConnection> connection, InputStreamFormat format,
                     uint32_t framesPerBlock, InputStreams::Callback callback)
        : connection(std::move(connection)), format(format), framesPerBlock(framesPerBlock),
          callback(std::move(callback)) {
        // Room for four blocks, counted in samples: 480 frames of 2 channels reserve 3840 floats.
        pending.reserve(size_t(framesPerBlock) * format.channels * 4);
    }
    ~PulseInputStream() override { stop(); }

    BackendStatus open(const std::string& source) {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, format.rate,
                                  uint8_t(std::min<uint32_t>(format.channels, 255))};
        // One block in bytes, so the server is asked to deliver at block pace: 480 frames of 2
        // channels make 3840 bytes.
        const auto fragmentBytes = uint32_t(size_t(framesPerBlock) * format.channels * sizeof(float));
        std::string error;
        int code = 0;
        // With the no-move flag the stream stays on this source; if the source goes away the
        // stream ends, and isRunning turns false.
        pa_stream* created =
            connection->openRecordStream("Microphone", spec, source, fragmentBytes,
                                         pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE),
                                         &PulseInputStream::streamRead, this, error, &code);
        if (!created) {
            // A missing source is told apart from other failures so the caller can react to it;
            // the raw code is kept in both cases.
            const auto kind =
                code == PA_ERR_NOENTITY ? BackendError::Kind::notFound : BackendError::Kind::failed;
            return BackendError{kind, "PulseAudio", code, error};
        }
        PulseConnection::Lock lock(*connection);
        stream = created;
        return {};
    }

    bool isRunning() const override {
        PulseConnection::Lock lock(*connection);
        return stream && pa_stream_get_state(stream) == PA_STREAM_READY;
    }

    // The handle is swapped out under the lock, so of several calls, the destructor's included,
    // just one gets the stream to close.
    void stop() override {
        pa_stream* running = nullptr;
        {
            PulseConnection::Lock lock(*connection);
            std::swap(running, stream);
        }
        connection->closeStream(running);
    }

private:
    // Uses the stream it is given, not the member, which open sets only after the stream has been
    // created.
    static void streamRead(pa_stream* stream, size_t, void* userdata) {
        auto* self = static_cast<PulseInputStream*>(userdata);
        readWholeBlocks(stream, self->pending, size_t(self->framesPerBlock) * self->format.channels,
                        [&](const float* block) {
                            // The stamp is taken at delivery, so blocks cut from one read carry
                            // nearly equal times.
                            self->callback(InputBlock{block, self->framesPerBlock, self->format.channels,
                                                      monotonicNanoseconds()});
                        });
    }

    std::shared_ptr<PulseConnection> connection;
    const InputStreamFormat format;
    const uint32_t framesPerBlock;
    const InputStreams::Callback callback;
    pa_stream* stream = nullptr; // under the loop lock
    std::vector<float> pending;  // the loop thread's: interleaved frames not yet delivered
};

} // namespace

PulseInputStreams::PulseInputStreams(std::shared_ptr<PulseConnection> connection)
    : connection(std::move(connection)) {}

uint32_t PulseInputStreams::maximumRate() const {
    return PA_RATE_MAX;
}

BackendResult<std::unique_ptr<InputStream>> PulseInputStreams::open(const std::string& source,
                                                                    InputStreamFormat format,
                                                                    uint32_t framesPerBlock,
                                                                    Callback callback) {
    if (source.empty()) {
        bool ready = false;
        {
            PulseConnection::Lock lock(*connection);
            ready = connection->context() && pa_context_get_state(connection->context()) == PA_CONTEXT_READY;
        }
        // Without a server the caller found nothing to record: say what keeps the server away.
        if (!ready)
            return BackendError{BackendError::Kind::unavailable, "PulseAudio", connection->connectError(),
                                connection->lastError()};
        return BackendError{BackendError::Kind::notFound, "PulseAudio", PA_ERR_NOENTITY,
                            pa_strerror(PA_ERR_NOENTITY)};
    }
    // On the heap because the callback holds its address; moving the pointer out below leaves that
    // address unchanged.
    auto stream = std::make_unique<PulseInputStream>(connection, format, framesPerBlock, std::move(callback));
    if (auto opened = stream->open(source); !opened) return opened.error();
    return std::unique_ptr<InputStream>(std::move(stream));
}

} // namespace vopra

#pragma once
// CaptureFeed: one capture's audio from the sound server's thread to its consumer, the same for both
// sources. The audio callback pushes each block into the feed's ring and returns; the consumer's strand
// (the session's, on the audio thread) drains the ring, converts each block to the output rate and hands
// it on. So a block makes one hand-off after the sound server's thread, and the capture's own strand,
// which waits on the server to start and stop streams, never stands between the two.
//
// A capture makes a feed at each start and finishes it at its stop. `push` is the producer's (the audio
// callback); everything else runs on the feed's strand, except `finish`, which any thread may call.

#include "AudioTypes.h"
#include "CaptureRing.h"
#include "Concurrency.h"
#include "Platform/Facade/AVAudioConverter.h"

#include <functional>
#include <memory>
#include <string>

namespace vopra {

class CaptureFeed : public std::enable_shared_from_this<CaptureFeed> {
public:
    // A converted block and the clock reading of its arrival on the audio callback's thread.
    using Consumer = std::function<void(const AudioBuffer&, double arrival)>;
    // Where a source says what went wrong: its own prefix and stream (stdout or stderr).
    struct Diagnostics {
        void (*fellBehind)(size_t frames);
        void (*resamplingError)(const std::string& description);
    };

    // A ring of `ringFrames` mono frames drained on `strand` into `consumer`, as `side` of `wakeUps` (a
    // ring of its own when null); running once made.
    static std::shared_ptr<CaptureFeed> start(const Strand& strand, AudioFormat output, size_t ringFrames,
                                              Consumer consumer, Diagnostics diagnostics,
                                              std::shared_ptr<RingWakeUps> wakeUps, int side);
    CaptureFeed(const CaptureFeed&) = delete;
    CaptureFeed& operator=(const CaptureFeed&) = delete;

    // Producer (the audio callback's thread). `sampleAt(i)` gives mono frame i of `frames`.
    template <class SampleAt>
    bool push(size_t frames, double sampleRateHz, double timestamp, double arrival,
              SampleAt sampleAt) noexcept {
        return ring->push(frames, sampleRateHz, timestamp, arrival, sampleAt);
    }

    // Once the producer has stopped for good: what it wrote still reaches the consumer, on the strand, and
    // the feed stops. From any thread; `finished()` completes after that.
    void finish();
    // Completes on the caller's executor once a `finish` asked for before it has run.
    asio::awaitable<void> finished();

private:
    CaptureFeed(const Strand& strand, AudioFormat output, Consumer consumer, Diagnostics diagnostics);
    void handleBlock(std::vector<float>&& samples, double sampleRateHz, double timestamp, double arrival);

    const Strand strand;
    const AudioFormat output;
    const Consumer consumer;
    const Diagnostics diagnostics;
    std::shared_ptr<CaptureRing> ring;
    std::shared_ptr<AVAudioConverter> converter; // for the rate the blocks came at; on the strand only
};

// A capture's stream, the same for both sources: `start(consumer)` runs on the capture's `strand` (an
// error it throws ends the stream with that error), and the stream's end, for whatever reason, runs
// `stop()` there. The capture holds the stream only weakly, so a consumer that drops it ends it.
template <class Capture>
std::shared_ptr<AsyncStream<AudioBuffer>>
openCaptureStream(const std::shared_ptr<Capture>& capture, const Strand& strand,
                  void (Capture::*start)(const CaptureFeed::Consumer&),
                  asio::awaitable<void> (Capture::*stop)()) {
    using Stream = AsyncStream<AudioBuffer>;
    auto stream = Stream::create();
    std::weak_ptr<Stream> weakStream = stream;
    CaptureFeed::Consumer consumer = [weakStream](const AudioBuffer& buffer, double arrival) {
        if (auto target = weakStream.lock()) target->yield(buffer, arrival);
    };
    asio::post(strand, [capture, strand, stream, consumer, start, stop] {
        std::exception_ptr failure;
        try {
            ((*capture).*start)(consumer);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) stream->finish(failure);
        stream->onTermination([capture, strand, stop] {
            auto stopping = [capture, stop]() -> asio::awaitable<void> { co_await ((*capture).*stop)(); };
            asio::co_spawn(strand, std::move(stopping),
                           reportFailureOf("CaptureFeed", "stop after the stream ended"));
        });
    });
    return stream;
}

} // namespace vopra

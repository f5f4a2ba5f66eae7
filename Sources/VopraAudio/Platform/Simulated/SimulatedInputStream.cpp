/*
 * Keeps one current stream for a test to feed: open() makes the newest stream the running one,
 * deliver() calls its callback on the calling thread, and stop() clears it. Where both locks are
 * taken, deliveryMutex comes before mutex. The callback runs under deliveryMutex alone, so it may
 * call isRunning() or open(), but must not stop or destroy a stream, which takes deliveryMutex
 * again.
 */
#include "Platform/Simulated/SimulatedInputStream.h"

namespace vopra {

class SimulatedInputStreams::Stream final : public InputStream {
public:
    Stream(std::shared_ptr<SimulatedInputStreams> owner, Callback callback)
        : owner(std::move(owner)), callback(std::move(callback)) {}
    ~Stream() override { stop(); }

    bool isRunning() const override {
        std::lock_guard guard(owner->mutex);
        return owner->running == this;
    }
    void stop() override {
        std::lock_guard delivery(owner->deliveryMutex);
        std::lock_guard guard(owner->mutex);
        // A stream that a later open() has replaced leaves its successor running.
        if (owner->running == this) owner->running = nullptr;
    }

    std::shared_ptr<SimulatedInputStreams> owner;
    Callback callback;
};

void SimulatedInputStreams::failOpens(int count, std::string message) {
    std::lock_guard guard(mutex);
    failingOpens = count;
    failure = std::move(message);
}

bool SimulatedInputStreams::deliver(const InputBlock& block) {
    std::lock_guard delivery(deliveryMutex);
    Callback callback;
    {
        std::lock_guard guard(mutex);
        if (!running) return false;
        callback = running->callback;
    }
    callback(block);
    return true;
}

BackendResult<std::unique_ptr<InputStream>> SimulatedInputStreams::open(const std::string&, InputStreamFormat,
                                                                        uint32_t, Callback callback) {
    std::lock_guard guard(mutex);
    if (failingOpens != 0) {
        // With a count of 2, two opens fail and the third succeeds; -1 is never counted down.
        if (failingOpens > 0) --failingOpens;
        return BackendError{BackendError::Kind::failed, "Simulated", -1, failure};
    }
    auto stream = std::make_unique<Stream>(shared_from_this(), std::move(callback));
    running = stream.get();
    return std::unique_ptr<InputStream>(std::move(stream));
}

} // namespace vopra

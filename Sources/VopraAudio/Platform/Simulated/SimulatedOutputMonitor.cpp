/*
 * Keeps a list of started monitors and passes each delivered block to their callbacks, in the
 * order they were started. A monitor joins the list in start() and leaves it in stop(), which its
 * destructor also calls, so the raw pointers in the list stay valid. Where both locks are taken,
 * deliveryMutex comes before mutex; callbacks run under deliveryMutex alone and therefore must not
 * stop or destroy a monitor.
 */
#include "Platform/Simulated/SimulatedOutputMonitor.h"

#include <algorithm>

namespace vopra {

class SimulatedOutputMonitors::Monitor final : public OutputMonitor {
public:
    explicit Monitor(std::shared_ptr<SimulatedOutputMonitors> owner) : owner(std::move(owner)) {}
    ~Monitor() override { stop(); }

    BackendStatus start(Callback deliver) override {
        std::lock_guard guard(owner->mutex);
        if (owner->failingStarts != 0) {
            // With a count of 1, one start fails and the next succeeds; a negative count stays as
            // it is.
            if (owner->failingStarts > 0) --owner->failingStarts;
            return BackendError{BackendError::Kind::failed, "Simulated", -1, "the monitor could not start"};
        }
        callback = std::move(deliver);
        // Starting twice replaces the callback but adds no second entry, so a block still arrives
        // once.
        if (std::find(owner->running.begin(), owner->running.end(), this) == owner->running.end()) {
            owner->running.push_back(this);
        }
        return {};
    }
    void stop() override {
        std::lock_guard delivery(owner->deliveryMutex);
        std::lock_guard guard(owner->mutex);
        std::erase(owner->running, this);
    }

    std::shared_ptr<SimulatedOutputMonitors> owner;
    Callback callback;
};

void SimulatedOutputMonitors::setFormat(std::optional<OutputMonitorFormat> newFormat) {
    std::lock_guard guard(mutex);
    format = newFormat;
}

void SimulatedOutputMonitors::failStarts(int count) {
    std::lock_guard guard(mutex);
    failingStarts = count;
}

bool SimulatedOutputMonitors::deliver(const OutputMonitorBlock& block) {
    std::lock_guard delivery(deliveryMutex);
    // Copied under the lock and called outside it: a monitor started by a callback gets its first
    // block with the next delivery.
    std::vector<OutputMonitor::Callback> callbacks;
    {
        std::lock_guard guard(mutex);
        for (auto* monitor : running)
            callbacks.push_back(monitor->callback);
    }
    for (auto& callback : callbacks)
        callback(block);
    return !callbacks.empty();
}

size_t SimulatedOutputMonitors::started() const {
    std::lock_guard guard(mutex);
    return running.size();
}

BackendResult<OutputMonitorFormat> SimulatedOutputMonitors::currentFormat(bool) {
    std::lock_guard guard(mutex);
    if (!format) return BackendError{BackendError::Kind::notFound, "Simulated", -1, "no default output"};
    return *format;
}

std::unique_ptr<OutputMonitor> SimulatedOutputMonitors::make(OutputMonitorFormat, uint32_t) {
    return std::make_unique<Monitor>(shared_from_this());
}

} // namespace vopra

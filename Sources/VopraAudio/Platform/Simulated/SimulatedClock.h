#pragma once
// Time that moves only when the test says so. A sleeping coroutine waits until `advance` passes its
// deadline; it then resumes on its own executor (the test runs that executor to let it go on).

#include "Platform/Clock.h"

#include <functional>
#include <mutex>
#include <vector>

namespace vopra {

class SimulatedClock final : public Clock {
public:
    explicit SimulatedClock(double startSeconds = 1'700'000'000.0);

    double now() override;
    asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override;

    // Moves time forward; wakes every sleeper whose deadline is reached, earliest first.
    void advance(std::chrono::nanoseconds duration);
    void advance(double seconds);
    size_t sleepers() const;
    // Seconds from now to the earliest deadline; negative when nobody sleeps.
    double nextDeadlineIn() const;

private:
    // Whole nanoseconds, so that deadlines compare exactly.
    struct Sleeper {
        int64_t deadline;
        uint64_t order;
        std::function<void()> wake;
    };
    mutable std::mutex mutex;
    int64_t current;
    uint64_t nextOrder = 0;
    std::vector<Sleeper> waiting;
};

} // namespace vopra

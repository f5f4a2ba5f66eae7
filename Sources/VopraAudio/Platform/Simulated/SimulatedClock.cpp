/*
 * Suspends coroutines against a virtual time and resumes them when that time is moved past their
 * deadlines. A sleep parks its completion handler in the waiting list; advancing takes the due
 * entries out and posts each handler to its own executor, so the coroutine goes on only once that
 * executor runs. One mutex guards the time and the list.
 */
#include "Platform/Simulated/SimulatedClock.h"

#include <algorithm>
#include <cmath>

namespace vopra {

SimulatedClock::SimulatedClock(double startSeconds) : current(std::llround(startSeconds * 1e9)) {}

double SimulatedClock::now() {
    std::lock_guard guard(mutex);
    return double(current) / 1e9;
}

asio::awaitable<void> SimulatedClock::sleep(std::chrono::nanoseconds duration) {
    const int64_t nanoseconds = std::max<int64_t>(duration.count(), 0);
    auto initiation = [this, nanoseconds](auto handler) {
        // A std::function needs a copyable callable, while a completion handler may be move-only,
        // so the handler lives behind a shared_ptr.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto wake = [shared] {
            auto executor = asio::get_associated_executor(*shared);
            asio::post(executor, [shared]() mutable { (*shared)(); });
        };
        if (nanoseconds == 0) return wake(); // nothing to wait for, as with a real timer
        std::lock_guard guard(mutex);
        waiting.push_back(Sleeper{current + nanoseconds, nextOrder++, std::move(wake)});
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation),
                                                                         asio::use_awaitable);
}

void SimulatedClock::advance(double seconds) {
    advance(std::chrono::nanoseconds(std::llround(seconds * 1e9)));
}

void SimulatedClock::advance(std::chrono::nanoseconds duration) {
    std::vector<Sleeper> due;
    {
        std::lock_guard guard(mutex);
        const int64_t target = current + duration.count();
        std::stable_sort(waiting.begin(), waiting.end(), [](const Sleeper& a, const Sleeper& b) {
            return a.deadline != b.deadline ? a.deadline < b.deadline : a.order < b.order;
        });
        // A deadline equal to the target counts as due.
        auto split = std::find_if(waiting.begin(), waiting.end(),
                                  [&](const Sleeper& s) { return s.deadline > target; });
        due.assign(std::make_move_iterator(waiting.begin()), std::make_move_iterator(split));
        waiting.erase(waiting.begin(), split);
        // Time reaches the target before anyone wakes: a loop sleeping 1 s at a time resumes once
        // for advance(3.0), and its next deadline is then 4 s from the start.
        current = target;
    }
    // The lock is released by now, so executor code run by a wake cannot block on it.
    for (auto& sleeper : due)
        sleeper.wake();
}

size_t SimulatedClock::sleepers() const {
    std::lock_guard guard(mutex);
    return waiting.size();
}

double SimulatedClock::nextDeadlineIn() const {
    std::lock_guard guard(mutex);
    if (waiting.empty()) return -1;
    int64_t earliest = waiting.front().deadline;
    for (const auto& s : waiting)
        earliest = std::min(earliest, s.deadline);
    return double(earliest - current) / 1e9;
}

} // namespace vopra

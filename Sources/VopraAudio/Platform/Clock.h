#pragma once
// Time as the capture logic sees it: wall-clock seconds and sleeps. The real clock sleeps on a timer;
// the simulated one lets a test move time, so debounce, restart delays and the watchdog run in
// milliseconds.

#include "Concurrency.h"

#include <chrono>
#include <memory>

namespace vopra {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since 1970-01-01 UTC.
    virtual double now() = 0;
    // Suspends the calling coroutine for `duration`; it resumes on its own executor.
    virtual asio::awaitable<void> sleep(std::chrono::nanoseconds duration) = 0;
};

std::shared_ptr<Clock> makeSystemClock();

} // namespace vopra

#pragma once
// Waiting until the process-wide pools have let go of what a test handed them.

#include "Concurrency.h"

#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace vopra::testing {

// Returns once each of the pool's `threads` threads has finished what it was running and what was queued
// before (false after `limit`): a pool thread that has just posted a result to a test's queue may still be
// inside that post, so the queue must not go before it.
inline bool settle(asio::thread_pool& pool, size_t threads, std::chrono::steady_clock::duration limit) {
    struct Meeting {
        std::mutex mutex;
        std::condition_variable all;
        size_t arrived = 0;
    };
    auto meeting = std::make_shared<Meeting>();
    for (size_t i = 0; i < threads; ++i) {
        asio::post(pool, [meeting, threads] {
            std::unique_lock lock(meeting->mutex);
            if (++meeting->arrived == threads) meeting->all.notify_all();
            // Held until all have come, so that no thread takes two.
            meeting->all.wait(lock, [&] { return meeting->arrived == threads; });
        });
    }
    std::unique_lock lock(meeting->mutex);
    return meeting->all.wait_for(lock, limit, [&] { return meeting->arrived == threads; });
}

// Every pool that posts to a test's queue, in the order they post to one another (the blocking pool has the
// four threads Concurrency.cpp gives it).
inline bool settlePools() {
    using std::chrono::seconds;
    return settle(blockingPool(), 4, seconds(20)) && settle(sharedPool(), 1, seconds(5)) &&
           settle(audioPool(), 1, seconds(5));
}

} // namespace vopra::testing

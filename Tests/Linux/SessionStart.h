#pragma once
// A session with both sources started on a fresh Linux platform, and what its start cost the sound server:
// the test holds it to a bound, the benchmark prints it.

#include "AudioSession.h"
#include "Platform/Linux/LinuxPlatform.h"
#include "Platform/Linux/PulseConnection.h"

#include <asio.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <chrono>
#include <future>

namespace vopra::linuxtest {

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
    return settle(blockingPool(), 4, seconds(20)) && settle(sharedPool(), 1, seconds(5)) && settle(audioPool(), 1, seconds(5));
}

struct SessionStartCost {
    uint64_t roundTrips = 0;   // from the platform's creation until both sources deliver, and 300 ms more
    uint64_t backgroundRequests = 0; // in the same time, sent without waiting (other sinks' monitor streams)
    double firstAudioSeconds = 0; // start → the later of the two sources' first buffers
    bool bothDelivered = false;
};

inline SessionStartCost measureSessionStart() {
    using namespace std::chrono;
    asio::io_context mainQueue;
    auto work = asio::make_work_guard(mainQueue);
    std::thread queue([&] { mainQueue.run(); });
    const uint64_t before = PulseConnection::roundTrips();
    const uint64_t backgroundBefore = PulseConnection::requestsNotWaitedFor();
    auto session = std::make_shared<AudioSession>(makeLinuxPlatform(mainQueue.get_executor()), AudioSession::Config::standard);
    std::atomic<bool> mic{false}, sys{false};
    AudioSession::BufferHandler onBuffer = [&](const AudioBuffer&, AudioSourceType source) {
        (source == AudioSourceType::microphone ? mic : sys) = true;
    };
    auto begin = steady_clock::now();
    asio::co_spawn(mainQueue, session->onAudioBuffer(std::move(onBuffer)), asio::use_future).get();
    asio::co_spawn(mainQueue, session->start(), asio::use_future).get();
    SessionStartCost cost;
    while (!(mic && sys) && steady_clock::now() - begin < seconds(10)) std::this_thread::sleep_for(milliseconds(5));
    cost.firstAudioSeconds = duration<double>(steady_clock::now() - begin).count();
    cost.bothDelivered = mic && sys;
    std::this_thread::sleep_for(milliseconds(300)); // the re-reads our own new streams cause count too
    cost.roundTrips = PulseConnection::roundTrips() - before;
    cost.backgroundRequests = PulseConnection::requestsNotWaitedFor() - backgroundBefore;
    asio::co_spawn(mainQueue, session->stop(), asio::use_future).get();
    session.reset();
    settlePools(); // the queue outlives what the pools still post to it
    work.reset();
    mainQueue.stop();
    queue.join();
    return cost;
}

} // namespace vopra::linuxtest

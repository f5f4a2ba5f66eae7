#pragma once
// A session with both sources started on a fresh Linux platform, and what its start cost the sound server:
// the test holds it to a bound, the benchmark prints it.

#include "AudioSession.h"
#include "Platform/Linux/LinuxPlatform.h"
#include "Platform/Linux/PulseConnection.h"
#include "PoolSettling.h"

#include <asio.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <chrono>
#include <future>

namespace vopra::linuxtest {

using vopra::testing::settlePools;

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

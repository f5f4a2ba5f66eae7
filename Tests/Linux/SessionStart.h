#pragma once
// A session with both sources started on a fresh Linux platform, and what its start cost the sound server:
// the test holds it to a bound, the benchmark prints it.

#include "AudioSession.h"
#include "Platform/Linux/LinuxPlatform.h"
#include "Platform/Linux/PulseConnection.h"
#include "PoolSettling.h"

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

namespace vopra::linuxtest {

using vopra::testing::settlePools;

struct SessionStartCost {
    uint64_t roundTrips =
        0; // from the platform's creation until both sources deliver and the re-reads that caused are done
    uint64_t backgroundRequests = 0; // in the same time, sent without waiting (other sinks' monitor streams)
    double firstAudioSeconds = 0;    // start → the later of the two sources' first buffers
    bool bothDelivered = false;
};

inline SessionStartCost measureSessionStart() {
    using namespace std::chrono;
    asio::io_context mainQueue;
    auto work = asio::make_work_guard(mainQueue);
    std::thread queue([&] { mainQueue.run(); });
    const uint64_t before = PulseConnection::roundTrips();
    const uint64_t backgroundBefore = PulseConnection::requestsNotWaitedFor();
    const Platform platform = makeLinuxPlatform(mainQueue.get_executor());
    auto session = std::make_shared<AudioSession>(platform, AudioSession::Config::standard);
    std::atomic<bool> mic{false}, sys{false};
    AudioSession::BufferHandler onBuffer = [&](const AudioBuffer&, AudioSourceType source) {
        (source == AudioSourceType::microphone ? mic : sys) = true;
    };
    auto begin = steady_clock::now();
    asio::co_spawn(mainQueue, session->onAudioBuffer(std::move(onBuffer)), asio::use_future).get();
    asio::co_spawn(mainQueue, session->start(), asio::use_future).get();
    SessionStartCost cost;
    while (!(mic && sys) && steady_clock::now() - begin < seconds(10))
        std::this_thread::sleep_for(milliseconds(5));
    cost.firstAudioSeconds = duration<double>(steady_clock::now() - begin).count();
    cost.bothDelivered = mic && sys;
    // The re-reads our own new streams cause count too. The server announced those streams on the one
    // connection before their first audio, so the directory knows it is behind by now; a device read off
    // the audio thread waits for its re-read.
    AudioObjectID device = 0;
    AudioObjectGetPropertyData(platform, kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultInputDevice},
                               device);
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

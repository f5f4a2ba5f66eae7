#pragma once
// The sound server's devices as one live snapshot: sources, sinks, defaults and capture streams.
//
// A watcher thread re-reads the server after every change it announces (once a burst of notices is over)
// and tells the subscribers, so a read answers from memory. A read waits only when the snapshot is known
// to be behind (before the first read of a connection, after an announced change not yet read, or while no
// server answers: each such read tries to connect again), and then for the outcome of that re-read (about
// 4.5 s at most), after which it answers with the last snapshot. On the audio thread a read never waits.
// While the server is away the watcher retries every second for as long as a subscriber still needs the
// server.
//
// Threading: every call may come from any thread. Subscribers run on the watcher thread, one at a time,
// with no lock of the directory held; they may read the directory and open streams, and must not
// unsubscribe themselves.

#include "Platform/Linux/PulseConnection.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace vopra {

class PulseDeviceDirectory final : public DeviceDirectory {
public:
    explicit PulseDeviceDirectory(std::shared_ptr<PulseConnection> connection);
    ~PulseDeviceDirectory() override;
    PulseDeviceDirectory(const PulseDeviceDirectory&) = delete;
    PulseDeviceDirectory& operator=(const PulseDeviceDirectory&) = delete;

    std::shared_ptr<const DeviceSnapshot> current() override;
    bool behind() override;
    SubscriptionID subscribe(Subscriber subscriber) override;
    void unsubscribe(SubscriptionID id) override;
    DeviceID makeObjectID() override { return server->makeObjectID(); }

    PulseConnection& connection() { return *server; }
    const std::shared_ptr<PulseConnection>& sharedConnection() const { return server; }

private:
    void watch();
    void refresh();

    std::shared_ptr<PulseConnection> server;

    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<const PulseSnapshot> latest;
    bool stale = true;       // the server announced something not read yet, or nothing was read
    uint64_t generation = 0; // completed re-reads
    bool refreshing = false; // a re-read is under way
    uint64_t notices = 0;    // changes the server announced
    bool stopping = false;
    bool warnedBehind = false; // a read gave up waiting since the last completed re-read

    DeviceSubscribers subscribers;

    std::thread watcher;
};

} // namespace vopra

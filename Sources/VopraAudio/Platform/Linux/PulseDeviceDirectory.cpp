#include "Platform/Linux/PulseDeviceDirectory.h"

#include "Concurrency.h"
#include "Output.h"

namespace vopra {

namespace {
// Longer than a connection attempt and a snapshot together, so a read sees the outcome of the re-read.
// Callers with a tighter bound (a command's reply) bound their wait themselves.
constexpr auto readWait = 2 * PulseConnection::timeout + std::chrono::milliseconds(500);
// The server announces a change in bursts (a new stream brings several notices, more so on PipeWire): the
// re-read waits until it has been quiet this long, at most `burstLimit` after the first notice.
constexpr auto burstQuiet = std::chrono::milliseconds(15);
constexpr auto burstLimit = std::chrono::milliseconds(100);
} // namespace

PulseDeviceDirectory::PulseDeviceDirectory(std::shared_ptr<PulseConnection> connection)
    : server(std::move(connection)) {
    server->setChangeHandler([this] {
        std::lock_guard guard(mutex);
        stale = true;
        ++notices;
        changed.notify_all();
    });
    watcher = std::thread([this] { watch(); });
}

PulseDeviceDirectory::~PulseDeviceDirectory() {
    server->setChangeHandler(nullptr);
    {
        std::lock_guard guard(mutex);
        stopping = true;
        changed.notify_all();
    }
    watcher.join();
}

std::shared_ptr<const PulseSnapshot> PulseDeviceDirectory::current() {
    std::unique_lock lock(mutex);
    // Subscribers run on the watcher: what they read is the snapshot they were just given. The audio
    // thread waits for nothing.
    if (std::this_thread::get_id() == watcher.get_id() || onAudioThread()) return latest;
    uint64_t target = generation + 1;
    if (stale) {
        // A re-read under way began before the change: the one after it counts.
        if (refreshing) ++target;
    } else if (!refreshing) {
        if (latest) return latest;
        stale = true; // no server when last asked: try again
        changed.notify_all();
    }
    if (!changed.wait_for(lock, readWait, [&] { return generation >= target || stopping; }) &&
        !warnedBehind) {
        warnedBehind = true; // once until a re-read completes
        printErr("[PulseDeviceDirectory] The sound server did not answer within " +
                 std::to_string(readWait.count()) + " ms; answering with the devices last seen");
    }
    return latest;
}

bool PulseDeviceDirectory::behind() {
    std::lock_guard guard(mutex);
    return stale || refreshing || !latest;
}

PulseDeviceDirectory::SubscriptionID PulseDeviceDirectory::subscribe(Subscriber subscriber) {
    return subscribers.add(std::move(subscriber));
}

void PulseDeviceDirectory::unsubscribe(SubscriptionID id) {
    subscribers.remove(id);
}

void PulseDeviceDirectory::watch() {
    while (true) {
        {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(1), [this] { return stale || stopping; });
            if (stopping) return;
            if (!stale) {
                const bool away = !latest;
                lock.unlock();
                if (!subscribers.wantRetry(away)) continue;
                lock.lock();
            }
            const auto limit = std::chrono::steady_clock::now() + burstLimit;
            while (!stopping && std::chrono::steady_clock::now() < limit) {
                const uint64_t seen = notices;
                if (!changed.wait_for(lock, burstQuiet, [&] { return notices != seen || stopping; })) break;
            }
            if (stopping) return;
            stale = false;
            refreshing = true;
        }
        refresh();
    }
}

void PulseDeviceDirectory::refresh() {
    auto read = server->snapshot();
    std::shared_ptr<const PulseSnapshot> next;
    if (read) next = std::make_shared<const PulseSnapshot>(std::move(*read));
    {
        std::lock_guard guard(mutex);
        latest = next;
        refreshing = false;
        warnedBehind = false;
        ++generation;
        changed.notify_all();
    }
    subscribers.changed(next);
}

} // namespace vopra

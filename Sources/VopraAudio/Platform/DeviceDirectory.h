#pragma once
// The device-directory backend: the sound server's sources, sinks, defaults and capture streams as one
// snapshot, kept current by the provider, plus a change subscription. A read answers from memory, waiting
// at most a bounded time for a re-read under way, and never on the audio thread.
//
// Threading: every call may come from any thread. Subscribers run one at a time on the provider's
// thread (the simulated one: the scripting thread) with no lock of the directory held; they may read the
// directory and must not unsubscribe themselves.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vopra {

// A device's number, which the facade hands out as its audio object id.
using DeviceID = uint32_t;

enum class DeviceTransport { builtIn, usb, bluetooth, virtualDevice };

struct DeviceInfo {
    DeviceID id = 0;             // stable and non-zero for the life of the directory, keyed by name
    uint32_t index = UINT32_MAX; // the server's own index
    bool isSource = true;
    std::string name;              // unique among sources (sinks): the device's UID
    std::string description;       // for people
    bool isMonitor = false;        // a sink's monitor source: never an input device
    std::string monitorSourceName; // sinks only
    uint32_t rate = 0;
    uint8_t channels = 0;
    bool running = false; // sinks: something plays to it
    DeviceTransport transport = DeviceTransport::virtualDevice;
    uint32_t ownerModule = UINT32_MAX; // the server module that made it, if one did
    std::map<std::string, std::string> properties;
};

struct CaptureStreamInfo {
    uint32_t source = UINT32_MAX; // index of the source recorded from
    bool corked = false;
    bool levelMeter = false; // peak detection, as volume meters record
    bool fromClient = true;  // an application's, not made by a module (loopback, remap)
    uint32_t ownerModule = UINT32_MAX;
    // The device the stream asks for, by name or serial (PipeWire's target.object): where it records while
    // its session manager has it unlinked, when `source` is none.
    std::string target;
};

// A playback stream.
struct PlaybackStreamInfo {
    uint32_t sink = UINT32_MAX; // index of the sink played to
    bool corked = false;
    bool fromClient = true; // an application's, not made by a module (loopback, combine)
    uint32_t ownerModule = UINT32_MAX;
};

struct DeviceSnapshot {
    std::string defaultSourceName;
    std::string defaultSinkName;
    std::vector<DeviceInfo> sources;
    std::vector<DeviceInfo> sinks;
    std::vector<CaptureStreamInfo> sourceOutputs;
    std::vector<PlaybackStreamInfo> sinkInputs;

    const DeviceInfo* find(DeviceID id) const;
    const DeviceInfo* source(const std::string& name) const;
    const DeviceInfo* sink(const std::string& name) const;
    // The default source, unless it is a monitor.
    const DeviceInfo* defaultInput() const;
    const DeviceInfo* defaultOutput() const;
    // Whether something records from the source (level meters and corked streams do not count).
    bool isRecordedFrom(const DeviceInfo& source) const;
};

class DeviceDirectory {
public:
    virtual ~DeviceDirectory() = default;

    // The latest snapshot; null while the server does not answer. Off the audio thread a read may wait for
    // a re-read under way (a few seconds at most, a frozen server included); on the audio thread it never
    // waits.
    virtual std::shared_ptr<const DeviceSnapshot> current() = 0;
    // Whether what `current()` gives now may be behind the server: a change it announced is not read yet,
    // or the last read found no server.
    virtual bool behind() = 0;

    struct Subscriber {
        // After each change: the new snapshot, or null when the server went away.
        std::function<void(const std::shared_ptr<const DeviceSnapshot>&)> changed;
        // Asked about once a second while the provider has a reason to look again: whether to re-read now
        // (the server is away, or a stream of the subscriber died and should be opened again).
        std::function<bool(bool serverAway)> wantsRetry;
    };
    using SubscriptionID = uint64_t;
    virtual SubscriptionID subscribe(Subscriber subscriber) = 0;
    // Waits for a call of that subscriber in progress on another thread.
    virtual void unsubscribe(SubscriptionID id) = 0;

    // An id for an object that is not the server's (a tap, an aggregate device), from the devices' id space.
    virtual DeviceID makeObjectID() = 0;
};

// A directory's subscribers, for the providers. They run in the order they subscribed, under a lock that
// removing one takes too: that is how unsubscribe waits for a call in progress.
class DeviceSubscribers {
public:
    DeviceDirectory::SubscriptionID add(DeviceDirectory::Subscriber subscriber);
    void remove(DeviceDirectory::SubscriptionID id);
    void changed(const std::shared_ptr<const DeviceSnapshot>& snapshot);
    // Every subscriber is asked, also after one has said yes; whether any did.
    bool wantRetry(bool serverAway);

private:
    std::mutex mutex;
    std::map<DeviceDirectory::SubscriptionID, DeviceDirectory::Subscriber> subscribers;
    DeviceDirectory::SubscriptionID next = 1;
};

} // namespace vopra

#pragma once
// Everything the machine plays, from the sound server, on every sink.
//
// The default sink's monitor is always recorded: its stream follows the default sink, is opened again when
// the server is back after a restart, and paces delivery (it keeps blocks coming when nothing plays). Every
// other sink has a monitor stream of its own from when it appears (so that it is heard from its first
// sound; on PipeWire from when a player is there, paused or not), whose audio waits in a small queue and is
// added to the default's blocks. Those streams let an idle sink suspend, and a suspended sink delivers
// nothing. Blocks are whole `framesPerBlock` with a sample time that runs on through moves, restarts and
// sinks coming and going.
//
// Threading: start and stop from any thread, not concurrently; blocks are delivered on the connection's
// loop thread. The monitor follows the server from the directory's watcher thread.

#include "Platform/DeviceDirectory.h"
#include "Platform/OutputMonitor.h"

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct pa_stream;

namespace vopra {

class PulseConnection;
class PulseDeviceDirectory;

class PulseOutputMonitors final : public OutputMonitors {
public:
    explicit PulseOutputMonitors(std::shared_ptr<PulseDeviceDirectory> directory);
    BackendResult<OutputMonitorFormat> currentFormat(bool mono) override;
    std::unique_ptr<OutputMonitor> make(OutputMonitorFormat format, uint32_t framesPerBlock) override;

private:
    std::shared_ptr<PulseDeviceDirectory> directory;
};

// Interleaved samples in a ring of fixed size: pushing into a full one drops the oldest.
class SampleQueue {
public:
    void reserve(size_t capacity);
    void clear() { start = count = 0; }
    size_t size() const { return count; }
    size_t capacity() const { return ring.size(); }
    // `samples` null pushes silence.
    void push(const float* samples, size_t n);
    void drop(size_t n);
    // Adds the oldest n samples to `out` and drops them; n ≤ size().
    void addTo(float* out, size_t n);

private:
    std::vector<float> ring;
    size_t start = 0;
    size_t count = 0;
};

// The sinks seen feeding an input device, remembered for a moment: PipeWire's pulse server leaves a stream
// out of its lists while the stream's format is being set up again (as when its sink starts to play), and a
// microphone's feed must not be mixed in for that moment.
class FeedMemory {
public:
    using Clock = std::chrono::steady_clock;
    // The sinks to leave out besides those that `snapshot` shows feeding an input: seen feeding one before,
    // and not for longer than `grace` since. A sink that goes is forgotten.
    std::vector<std::string> update(const DeviceSnapshot& snapshot, Clock::time_point now);
    static constexpr std::chrono::seconds grace{2};

private:
    std::map<std::string, Clock::time_point> missingSince; // time_point{}: feeding in the latest snapshot
};

class PulseOutputMonitor final : public OutputMonitor {
public:
    PulseOutputMonitor(std::shared_ptr<PulseDeviceDirectory> directory, OutputMonitorFormat format,
                       uint32_t framesPerBlock);
    ~PulseOutputMonitor() override;
    PulseOutputMonitor(const PulseOutputMonitor&) = delete;
    PulseOutputMonitor& operator=(const PulseOutputMonitor&) = delete;

    BackendStatus start(Callback callback) override;
    void stop() override;

    // The sinks other than `defaultSink` whose monitors are mixed in, less the ones whose audio is heard
    // elsewhere already (see the definition); those something plays to first, at most `maxExtraSinks`.
    static std::vector<std::string> mixedSinks(const DeviceSnapshot& snapshot, const std::string& defaultSink,
                                               const std::vector<std::string>& leaveOut = {});

    // More sinks than this: the idle ones beyond it get no stream, and of more playing at once the rest are
    // not heard.
    static constexpr size_t maxExtraSinks = 8;

private:
    // A non-default sink, mixed into the default sink's blocks.
    struct Extra {
        PulseOutputMonitor* owner = nullptr;
        std::string sink;            // empty: the slot is free; under `mutex`
        pa_stream* stream = nullptr; // under `mutex` and the loop lock
        // The loop thread's.
        SampleQueue queue;
        size_t lowest = 0;   // the queue's lowest level since the last trim check
        uint32_t blocks = 0; // blocks mixed since then
    };

    // On the directory's watcher, after each re-read.
    void serverChanged(const std::shared_ptr<const DeviceSnapshot>& snapshot);
    bool wantsRetry(bool serverAway);
    // Call with `mutex` held.
    bool streamDead();
    bool extraDead(const Extra& extra);
    // Opens and closes the extra sinks' streams to match the sinks there are now. Call with no lock of ours
    // held.
    void followSinks(const DeviceSnapshot& snapshot);
    // Opens a record stream on the sink's monitor with no lock of ours held, and installs it if the monitor
    // is still wanted (being started by `starting`, else already started).
    BackendStatus openStream(const DeviceInfo& sink, bool starting);
    // `extra`: a non-default sink's stream, which stays on its sink and lets it suspend; it is asked for
    // and not waited for.
    pa_stream* openMonitorStream(const DeviceInfo& sink, uint32_t fragmentFrames, bool extra,
                                 void (*read)(pa_stream*, size_t, void*), void* userdata, int& outCode,
                                 std::string& outError);
    static void streamRead(pa_stream* stream, size_t bytes, void* userdata);
    static void extraRead(pa_stream* stream, size_t bytes, void* userdata);
    void mixExtras(float* block);

    std::shared_ptr<PulseDeviceDirectory> directory;
    PulseConnection& connection;
    const OutputMonitorFormat format;
    const uint32_t framesPerBlock;
    uint64_t subscription = 0;

    std::mutex mutex;       // started, followedSink, the extras' sinks; taken before the loop lock
    std::mutex followMutex; // one followSinks at a time (the watcher's and a start's)
    FeedMemory feeds;       // under `followMutex`
    bool started = false;   // between start and stop, whether or not the stream is alive
    std::string followedSink;

    // Written under `mutex` and the loop lock, read on the loop thread.
    pa_stream* stream = nullptr;
    Callback callback;
    // The loop thread's own.
    double sampleTime = 0;
    std::vector<float> pending; // interleaved frames not yet delivered
    std::array<Extra, maxExtraSinks> extras;
};

} // namespace vopra

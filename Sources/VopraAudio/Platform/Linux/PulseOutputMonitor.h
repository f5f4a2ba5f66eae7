#pragma once
// Everything the machine plays, from the sound server: a float32 record stream on the default sink's
// monitor that follows the default sink and is opened again when the server is back after a restart.
// The server hands over a few milliseconds at a time; the monitor delivers whole blocks of
// `framesPerBlock` with a sample time that runs on through moves and restarts.
//
// Threading: start and stop from any thread, not concurrently; blocks are delivered on the connection's
// loop thread. The monitor follows the server from the directory's watcher thread.

#include "Platform/DeviceDirectory.h"
#include "Platform/OutputMonitor.h"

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

class PulseOutputMonitor final : public OutputMonitor {
public:
    PulseOutputMonitor(std::shared_ptr<PulseDeviceDirectory> directory, OutputMonitorFormat format,
                       uint32_t framesPerBlock);
    ~PulseOutputMonitor() override;
    PulseOutputMonitor(const PulseOutputMonitor&) = delete;
    PulseOutputMonitor& operator=(const PulseOutputMonitor&) = delete;

    BackendStatus start(Callback callback) override;
    void stop() override;

private:
    // On the directory's watcher, after each re-read.
    void serverChanged(const std::shared_ptr<const DeviceSnapshot>& snapshot);
    bool wantsRetry(bool serverAway);
    // Started, but the stream is missing or failed. Call with `mutex` held.
    bool streamDead();
    // Opens a record stream on the sink's monitor with no lock of ours held, and installs it if the monitor
    // is still wanted (being started by `starting`, else already started).
    BackendStatus openStream(const DeviceInfo& sink, bool starting);
    static void streamRead(pa_stream* stream, size_t bytes, void* userdata);

    std::shared_ptr<PulseDeviceDirectory> directory;
    PulseConnection& connection;
    const OutputMonitorFormat format;
    const uint32_t framesPerBlock;
    uint64_t subscription = 0;

    std::mutex mutex;          // started, followedSink; taken before the loop lock
    bool started = false;      // between start and stop, whether or not the stream is alive
    std::string followedSink;

    // Written under `mutex` and the loop lock, read on the loop thread.
    pa_stream* stream = nullptr;
    Callback callback;
    // The loop thread's own.
    double sampleTime = 0;
    std::vector<float> pending; // interleaved frames not yet delivered
};

} // namespace vopra

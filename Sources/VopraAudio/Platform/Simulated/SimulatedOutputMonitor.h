#pragma once
// Scripted output monitors for unit tests: the format a new monitor reports and whether it starts are the
// test's; blocks are delivered by the test, on its own thread, to every started monitor.

#include "Platform/OutputMonitor.h"

#include <mutex>
#include <optional>
#include <vector>

namespace vopra {

class SimulatedOutputMonitors final : public OutputMonitors,
                                      public std::enable_shared_from_this<SimulatedOutputMonitors> {
public:
    // What new monitors report; absent: asking fails as without a default output.
    void setFormat(std::optional<OutputMonitorFormat> format);
    // The next `count` starts fail (every start when negative).
    void failStarts(int count);
    // Hands the block to every started monitor; false when none runs.
    bool deliver(const OutputMonitorBlock& block);
    size_t started() const;

    BackendResult<OutputMonitorFormat> currentFormat(bool mono) override;
    std::unique_ptr<OutputMonitor> make(OutputMonitorFormat format, uint32_t framesPerBlock) override;

private:
    class Monitor;
    friend class Monitor;
    mutable std::mutex mutex;
    std::mutex deliveryMutex; // held while a block is delivered, so a stop waits for it
    std::optional<OutputMonitorFormat> format = OutputMonitorFormat{48000, 2};
    int failingStarts = 0;
    std::vector<Monitor*> running;
};

} // namespace vopra

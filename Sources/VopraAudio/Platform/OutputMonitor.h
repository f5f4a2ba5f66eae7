#pragma once
// The output-monitor backend: everything the machine plays, as one stream of fixed rate and channel
// count, in blocks of a fixed frame count with a sample time that runs on without gaps.
//
// Threading: start and stop may be called from any thread, not concurrently. Blocks are delivered on the
// provider's audio thread; the callback must not block nor call back into the platform. Once stop has
// returned no callback runs. A started monitor outlives an outage of the provider's service: it delivers
// again when the service is back, its sample time continuing.

#include "Platform/BackendError.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace vopra {

struct OutputMonitorBlock {
    const float* samples = nullptr; // interleaved, frames × channels
    uint32_t frames = 0;
    uint32_t channels = 0;
    double sampleTime = 0; // frames delivered before this block
    uint64_t hostTime = 0; // monotonic ns at delivery
};

class OutputMonitor {
public:
    using Callback = std::function<void(const OutputMonitorBlock&)>;
    virtual ~OutputMonitor() = default;
    // Starts delivering blocks to `callback`; an error when nothing could be opened.
    virtual BackendStatus start(Callback callback) = 0;
    virtual void stop() = 0;
};

struct OutputMonitorFormat {
    uint32_t rate = 0;
    uint32_t channels = 0;
};

class OutputMonitors {
public:
    virtual ~OutputMonitors() = default;
    // The format a monitor made now would deliver (the default output's rate; `mono` or its channels).
    virtual BackendResult<OutputMonitorFormat> currentFormat(bool mono) = 0;
    virtual std::unique_ptr<OutputMonitor> make(OutputMonitorFormat format, uint32_t framesPerBlock) = 0;
};

} // namespace vopra

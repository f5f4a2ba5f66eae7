#pragma once
// The input-stream backend: float samples from one source of the device directory, in blocks of a fixed
// frame count, stamped with the monotonic clock.
//
// Threading: blocks are delivered on the provider's audio thread; the callback must not block nor call
// back into the platform. Once stop has returned (or the stream is destroyed) no callback runs. A stream
// stays on its source: following device changes is its owner's decision.

#include "Platform/BackendError.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vopra {

struct InputBlock {
    const float* samples = nullptr; // interleaved, frames × channels
    uint32_t frames = 0;
    uint32_t channels = 0;
    uint64_t hostTime = 0; // monotonic ns at delivery
};

class InputStream {
public:
    virtual ~InputStream() = default;
    virtual bool isRunning() const = 0;
    virtual void stop() = 0;
};

struct InputStreamFormat {
    uint32_t rate = 0;
    uint32_t channels = 0;
};

class InputStreams {
public:
    using Callback = std::function<void(const InputBlock&)>;
    virtual ~InputStreams() = default;
    // The highest rate a stream can be asked for.
    virtual uint32_t maximumRate() const = 0;
    // A running stream on the source named `source` (empty: the caller found none; the error says why, in
    // the provider's words).
    virtual BackendResult<std::unique_ptr<InputStream>>
    open(const std::string& source, InputStreamFormat format, uint32_t framesPerBlock, Callback callback) = 0;
};

} // namespace vopra

#pragma once
// Input streams from the sound server: a float32 record stream on one source, whose fragments are handed
// on in whole blocks, stamped with the monotonic clock, on the connection's loop thread.

#include "Platform/InputStream.h"

#include <memory>

namespace vopra {

class PulseConnection;

class PulseInputStreams final : public InputStreams {
public:
    explicit PulseInputStreams(std::shared_ptr<PulseConnection> connection);
    uint32_t maximumRate() const override;
    BackendResult<std::unique_ptr<InputStream>> open(const std::string& source, InputStreamFormat format,
                                                     uint32_t framesPerBlock, Callback callback) override;

private:
    std::shared_ptr<PulseConnection> connection;
};

} // namespace vopra

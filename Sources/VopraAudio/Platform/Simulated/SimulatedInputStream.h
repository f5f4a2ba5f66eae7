#pragma once
// Scripted input streams for unit tests: opening succeeds unless the test says otherwise (a stream from
// no source too), and the test hands in the blocks a running stream delivers, on its own thread.

#include "Platform/InputStream.h"

#include <mutex>
#include <vector>

namespace vopra {

class SimulatedInputStreams final : public InputStreams,
                                    public std::enable_shared_from_this<SimulatedInputStreams> {
public:
    // The next `count` opens fail with `message` (every open when negative).
    void failOpens(int count, std::string message);
    // Hands the block to the stream opened last, if it runs; false when none does.
    bool deliver(const InputBlock& block);

    uint32_t maximumRate() const override { return 768000; }
    BackendResult<std::unique_ptr<InputStream>> open(const std::string& source, InputStreamFormat format,
                                                     uint32_t framesPerBlock, Callback callback) override;

private:
    class Stream;
    friend class Stream;
    std::mutex mutex;
    std::mutex deliveryMutex; // held while a block is delivered, so a stop waits for it
    int failingOpens = 0;
    std::string failure;
    Stream* running = nullptr;
};

} // namespace vopra

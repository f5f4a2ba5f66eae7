#pragma once
// CaptureRing: how a capture's audio leaves the sound server's thread. The callback mixes each block
// down into a preallocated ring of mono samples with the block's rate and stamp, and returns; it never
// allocates, locks, prints or queues a handler. A single eventfd write wakes the owner's strand, which
// drains whole blocks and does the rest (conversion, delivery) there.
//
// One producer thread (the audio callback) and one consumer (the strand). When the strand falls so far
// behind that the ring is full, a block is dropped and counted, never blocked on; the drain reports the
// count.

#include "Concurrency.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace vopra {

class CaptureRing : public std::enable_shared_from_this<CaptureRing> {
public:
    // A drained block: mono samples at `sampleRateHz`, stamped as the producer stamped it.
    using BlockHandler = std::function<void(std::vector<float>&& samples, double sampleRateHz, double timestamp)>;
    // Frames dropped since the last report.
    using DropHandler = std::function<void(size_t frames)>;

    // Room for `capacityFrames` mono frames in at most `maxBlocks` blocks. Blocks reach `onBlock` on
    // `strand` once `start` has been called.
    static std::shared_ptr<CaptureRing> create(const Strand& strand, size_t capacityFrames, BlockHandler onBlock,
                                               DropHandler onDrop, size_t maxBlocks = 512);
    ~CaptureRing();
    CaptureRing(const CaptureRing&) = delete;
    CaptureRing& operator=(const CaptureRing&) = delete;

    // Producer (audio thread). `sampleAt(i)` gives mono frame i of `frames`. False when dropped.
    template <class SampleAt>
    bool push(size_t frames, double sampleRateHz, double timestamp, SampleAt sampleAt) noexcept {
        const size_t block = blockWrite.load(std::memory_order_relaxed);
        const size_t write = sampleWrite.load(std::memory_order_relaxed);
        if (block - blockRead.load(std::memory_order_acquire) >= blocks.size() ||
            write - sampleRead.load(std::memory_order_acquire) + frames > samples.size()) {
            dropped.fetch_add(frames, std::memory_order_relaxed);
            wake();
            return false;
        }
        const size_t capacity = samples.size();
        for (size_t i = 0, at = write % capacity; i < frames; ++i, at = at + 1 == capacity ? 0 : at + 1) {
            samples[at] = sampleAt(i);
        }
        blocks[block % blocks.size()] = BlockInfo{frames, sampleRateHz, timestamp};
        sampleWrite.store(write + frames, std::memory_order_release);
        blockWrite.store(block + 1, std::memory_order_release);
        wake();
        return true;
    }

    // Consumer side, on the strand: waits for wake-ups and drains on each.
    void start();
    // On the strand, once the producer has stopped for good: hands on what is left and stops waiting.
    void finish();
    // On the strand: hands on every whole block written so far; how many.
    size_t drain();

private:
    struct BlockInfo {
        size_t frames = 0;
        double sampleRateHz = 0;
        double timestamp = 0;
    };

    CaptureRing(const Strand& strand, size_t capacityFrames, size_t maxBlocks, BlockHandler onBlock, DropHandler onDrop);
    void wake() noexcept;
    void awaitWake();

    std::vector<float> samples;
    std::vector<BlockInfo> blocks;
    std::atomic<size_t> sampleWrite{0};
    std::atomic<size_t> sampleRead{0};
    std::atomic<size_t> blockWrite{0};
    std::atomic<size_t> blockRead{0};
    std::atomic<size_t> dropped{0};
    // Set by the producer's first wake after a drain began; a wake-up in flight covers later blocks.
    std::atomic<bool> wakePending{false};
    int eventFd = -1;
    asio::posix::stream_descriptor wakeReader;
    uint64_t wakeCount = 0;
    bool finished = false;
    BlockHandler onBlock;
    DropHandler onDrop;
};

} // namespace vopra

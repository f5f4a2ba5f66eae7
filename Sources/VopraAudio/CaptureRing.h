#pragma once
// CaptureRing: how a capture's audio leaves the sound server's thread. The callback mixes each block
// down into a preallocated ring of mono samples with the block's rate and stamp, and returns; it never
// allocates, locks, prints or queues a handler. A single eventfd write wakes the owner's strand, which
// drains whole blocks and does the rest (conversion, delivery) there. Two rings of one consumer may share
// their wake-ups (RingWakeUps::pair), so that a pair of blocks costs one wake-up instead of two.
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

class CaptureRing;

// The wake-ups of capture rings. Alone, every block wakes its ring's strand. Two rings that one consumer
// takes together (the session's two sources) share a pair: a block then wakes only when the consumer wants
// that side's blocks at once, when the other side has blocks waiting too (both wake: the pair is
// complete), or when its ring holds two blocks. What stays behind goes out at the consumer's `flush`.
class RingWakeUps {
public:
    static std::shared_ptr<RingWakeUps> single() {
        return std::shared_ptr<RingWakeUps>(new RingWakeUps(false));
    }
    static std::shared_ptr<RingWakeUps> pair() { return std::shared_ptr<RingWakeUps>(new RingWakeUps(true)); }
    ~RingWakeUps();
    RingWakeUps(const RingWakeUps&) = delete;
    RingWakeUps& operator=(const RingWakeUps&) = delete;

    // Whether a block of `side` (0 or 1) wakes its strand as soon as it is written.
    void setAtOnce(int side, bool atOnce) { sides[side].atOnce.store(atOnce, std::memory_order_relaxed); }
    // Wakes each side that has blocks waiting.
    void flush() noexcept;

private:
    friend class CaptureRing;
    explicit RingWakeUps(bool paired);
    struct Side {
        int eventFd = -1;
        std::atomic<bool> pending{false}; // a wake-up is on its way; later blocks ride on it
        std::atomic<size_t> unread{0};    // blocks written and not drained
        std::atomic<bool> atOnce{true};
        std::atomic<bool> gone{false}; // its ring has finished: the other side waits for nothing
    };
    // Producer: a block of `side` was written.
    void written(int side) noexcept;
    void wake(int side) noexcept;

    const bool paired;
    Side sides[2];
};

class CaptureRing : public std::enable_shared_from_this<CaptureRing> {
public:
    // A drained block: mono samples at `sampleRateHz`, with the producer's stamp and the clock reading of
    // when it arrived on the audio thread.
    using BlockHandler = std::function<void(std::vector<float>&& samples, double sampleRateHz,
                                            double timestamp, double arrival)>;
    // Frames dropped since the last report.
    using DropHandler = std::function<void(size_t frames)>;

    // Room for `capacityFrames` mono frames in at most `maxBlocks` blocks. Blocks reach `onBlock` on
    // `strand` once `start` has been called.
    // Its wake-ups are `side` of `wakeUps` (a ring of its own when none).
    static std::shared_ptr<CaptureRing> create(const Strand& strand, size_t capacityFrames,
                                               BlockHandler onBlock, DropHandler onDrop,
                                               std::shared_ptr<RingWakeUps> wakeUps = nullptr, int side = 0,
                                               size_t maxBlocks = 512);
    ~CaptureRing();
    CaptureRing(const CaptureRing&) = delete;
    CaptureRing& operator=(const CaptureRing&) = delete;

    // Producer (audio thread). `sampleAt(i)` gives mono frame i of `frames`. False when dropped.
    template <class SampleAt>
    bool push(size_t frames, double sampleRateHz, double timestamp, double arrival,
              SampleAt sampleAt) noexcept {
        const size_t block = blockWrite.load(std::memory_order_relaxed);
        const size_t write = sampleWrite.load(std::memory_order_relaxed);
        if (block - blockRead.load(std::memory_order_acquire) >= blocks.size() ||
            write - sampleRead.load(std::memory_order_acquire) + frames > samples.size()) {
            dropped.fetch_add(frames, std::memory_order_relaxed);
            wakeUps->wake(side);
            return false;
        }
        const size_t capacity = samples.size();
        for (size_t i = 0, at = write % capacity; i < frames; ++i, at = at + 1 == capacity ? 0 : at + 1) {
            samples[at] = sampleAt(i);
        }
        blocks[block % blocks.size()] = BlockInfo{frames, sampleRateHz, timestamp, arrival};
        sampleWrite.store(write + frames, std::memory_order_release);
        blockWrite.store(block + 1, std::memory_order_release);
        wakeUps->written(side);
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
        double arrival = 0;
    };

    CaptureRing(const Strand& strand, size_t capacityFrames, size_t maxBlocks, BlockHandler onBlock,
                DropHandler onDrop, std::shared_ptr<RingWakeUps> wakeUps, int side);
    void awaitWake();

    std::vector<float> samples;
    std::vector<BlockInfo> blocks;
    std::atomic<size_t> sampleWrite{0};
    std::atomic<size_t> sampleRead{0};
    std::atomic<size_t> blockWrite{0};
    std::atomic<size_t> blockRead{0};
    std::atomic<size_t> dropped{0};
    const std::shared_ptr<RingWakeUps> wakeUps;
    const int side;
    asio::posix::stream_descriptor wakeReader; // a duplicate of the side's eventfd
    uint64_t wakeCount = 0;
    bool finished = false;
    BlockHandler onBlock;
    DropHandler onDrop;
};

} // namespace vopra

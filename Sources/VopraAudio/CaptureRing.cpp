#include "CaptureRing.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace vopra {

std::shared_ptr<CaptureRing> CaptureRing::create(const Strand& strand, size_t capacityFrames, BlockHandler onBlock,
                                                 DropHandler onDrop, size_t maxBlocks) {
    return std::shared_ptr<CaptureRing>(
        new CaptureRing(strand, capacityFrames, maxBlocks, std::move(onBlock), std::move(onDrop)));
}

CaptureRing::CaptureRing(const Strand& strand, size_t capacityFrames, size_t maxBlocks, BlockHandler onBlock,
                         DropHandler onDrop)
    : samples(std::max<size_t>(capacityFrames, 1)), blocks(std::max<size_t>(maxBlocks, 1)), wakeReader(strand),
      onBlock(std::move(onBlock)), onDrop(std::move(onDrop)) {
    eventFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (eventFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    wakeReader.assign(eventFd);
}

CaptureRing::~CaptureRing() {
    std::error_code ignored;
    wakeReader.close(ignored);
}

void CaptureRing::wake() noexcept {
    if (wakePending.exchange(true, std::memory_order_acq_rel)) return;
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(eventFd, &one, sizeof one);
}

void CaptureRing::start() { awaitWake(); }

void CaptureRing::awaitWake() {
    if (finished) return;
    std::weak_ptr<CaptureRing> weak = weak_from_this();
    wakeReader.async_read_some(asio::buffer(&wakeCount, sizeof wakeCount), [weak](std::error_code error, size_t) {
        auto self = weak.lock();
        if (!self || self->finished || error == asio::error::operation_aborted) return;
        // Cleared before draining: a block written during the drain wakes the strand again.
        self->wakePending.store(false, std::memory_order_release);
        self->drain();
        self->awaitWake();
    });
}

size_t CaptureRing::drain() {
    if (const size_t lost = dropped.exchange(0, std::memory_order_relaxed); lost > 0 && onDrop) onDrop(lost);
    size_t handed = 0;
    const size_t capacity = samples.size();
    for (size_t block = blockRead.load(std::memory_order_relaxed); block != blockWrite.load(std::memory_order_acquire);
         ++block) {
        const BlockInfo info = blocks[block % blocks.size()];
        const size_t read = sampleRead.load(std::memory_order_relaxed);
        std::vector<float> out(info.frames);
        const size_t at = read % capacity;
        const size_t first = std::min(info.frames, capacity - at);
        std::copy_n(samples.begin() + long(at), first, out.begin());
        std::copy_n(samples.begin(), info.frames - first, out.begin() + long(first));
        sampleRead.store(read + info.frames, std::memory_order_release);
        blockRead.store(block + 1, std::memory_order_release);
        ++handed;
        if (onBlock) onBlock(std::move(out), info.sampleRateHz, info.timestamp);
    }
    return handed;
}

void CaptureRing::finish() {
    if (finished) return;
    drain();
    finished = true;
    std::error_code ignored;
    wakeReader.cancel(ignored);
}

} // namespace vopra

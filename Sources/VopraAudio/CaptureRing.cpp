#include "CaptureRing.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace vopra {

// --- RingWakeUps ---------------------------------------------------------------------------------

RingWakeUps::RingWakeUps(bool paired) : paired(paired) {
    // A ring of its own uses side 0 only.
    for (int index = 0; index < (paired ? 2 : 1); ++index) {
        sides[index].eventFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (sides[index].eventFd < 0) {
            const int error = errno;
            if (index == 1) ::close(sides[0].eventFd);
            throw std::system_error(error, std::generic_category(), "eventfd");
        }
    }
}

RingWakeUps::~RingWakeUps() {
    for (auto& side : sides) {
        if (side.eventFd >= 0) ::close(side.eventFd);
    }
}

void RingWakeUps::wake(int index) noexcept {
    if (sides[index].pending.exchange(true, std::memory_order_acq_rel)) return;
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(sides[index].eventFd, &one, sizeof one);
}

void RingWakeUps::written(int index) noexcept {
    Side& self = sides[index];
    const size_t unread = self.unread.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (!paired) {
        wake(index);
        return;
    }
    const Side& other = sides[1 - index];
    const bool otherWaiting = other.unread.load(std::memory_order_acquire) > 0;
    if (self.atOnce.load(std::memory_order_relaxed) || unread >= 2 || otherWaiting ||
        other.gone.load(std::memory_order_relaxed)) {
        // The other side's blocks came first: its wake-up goes first, so its strand drains first.
        if (otherWaiting) wake(1 - index);
        wake(index);
    }
}

void RingWakeUps::flush() noexcept {
    for (int index = 0; index < 2; ++index) {
        if (sides[index].unread.load(std::memory_order_acquire) > 0) wake(index);
    }
}

// --- CaptureRing ---------------------------------------------------------------------------------

std::shared_ptr<CaptureRing> CaptureRing::create(const Strand& strand, size_t capacityFrames,
                                                 BlockHandler onBlock, DropHandler onDrop,
                                                 std::shared_ptr<RingWakeUps> wakeUps, int side,
                                                 size_t maxBlocks) {
    if (!wakeUps) {
        wakeUps = RingWakeUps::single();
        side = 0;
    }
    return std::shared_ptr<CaptureRing>(new CaptureRing(strand, capacityFrames, maxBlocks, std::move(onBlock),
                                                        std::move(onDrop), std::move(wakeUps), side));
}

CaptureRing::CaptureRing(const Strand& strand, size_t capacityFrames, size_t maxBlocks, BlockHandler onBlock,
                         DropHandler onDrop, std::shared_ptr<RingWakeUps> wakeUps, int side)
    : samples(std::max<size_t>(capacityFrames, 1)), blocks(std::max<size_t>(maxBlocks, 1)),
      wakeUps(std::move(wakeUps)), side(side), wakeReader(strand), onBlock(std::move(onBlock)),
      onDrop(std::move(onDrop)) {
    auto& state = this->wakeUps->sides[side];
    // A ring that follows one that finished on this side starts from nothing.
    state.unread.store(0, std::memory_order_relaxed);
    state.pending.store(false, std::memory_order_relaxed);
    state.gone.store(false, std::memory_order_relaxed);
    const int reader = ::dup(state.eventFd);
    if (reader < 0) throw std::system_error(errno, std::generic_category(), "dup");
    wakeReader.assign(reader);
}

CaptureRing::~CaptureRing() {
    std::error_code ignored;
    wakeReader.close(ignored);
}

void CaptureRing::start() {
    awaitWake();
}

void CaptureRing::awaitWake() {
    if (finished) return;
    std::weak_ptr<CaptureRing> weak = weak_from_this();
    wakeReader.async_read_some(
        asio::buffer(&wakeCount, sizeof wakeCount), [weak](std::error_code error, size_t) {
            auto self = weak.lock();
            if (!self || self->finished || error == asio::error::operation_aborted) return;
            // Cleared before draining: a block written during the drain wakes the strand again.
            self->wakeUps->sides[self->side].pending.store(false, std::memory_order_release);
            self->drain();
            self->awaitWake();
        });
}

size_t CaptureRing::drain() {
    if (const size_t lost = dropped.exchange(0, std::memory_order_relaxed); lost > 0 && onDrop) onDrop(lost);
    size_t handed = 0;
    const size_t capacity = samples.size();
    auto& unread = wakeUps->sides[side].unread;
    for (size_t block = blockRead.load(std::memory_order_relaxed);
         block != blockWrite.load(std::memory_order_acquire); ++block) {
        const BlockInfo info = blocks[block % blocks.size()];
        const size_t read = sampleRead.load(std::memory_order_relaxed);
        std::vector<float> out(info.frames);
        const size_t at = read % capacity;
        const size_t first = std::min(info.frames, capacity - at);
        std::copy_n(samples.begin() + long(at), first, out.begin());
        std::copy_n(samples.begin(), info.frames - first, out.begin() + long(first));
        sampleRead.store(read + info.frames, std::memory_order_release);
        blockRead.store(block + 1, std::memory_order_release);
        unread.fetch_sub(1, std::memory_order_acq_rel);
        ++handed;
        if (onBlock) onBlock(std::move(out), info.sampleRateHz, info.timestamp, info.arrival);
    }
    return handed;
}

void CaptureRing::finish() {
    if (finished) return;
    drain();
    finished = true;
    wakeUps->sides[side].gone.store(true, std::memory_order_relaxed);
    std::error_code ignored;
    wakeReader.cancel(ignored);
}

} // namespace vopra

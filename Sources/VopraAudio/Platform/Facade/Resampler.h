#pragma once
// The resampler backend: a streaming rate converter of interleaved float frames that keeps its filter
// state from one call to the next, so pieces convert as one stream.

#include "Platform/BackendError.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace vopra {

// Linear phase, or minimum phase: a sound comes out sooner (a linear-phase filter holds its output back by
// half its length) at several times the CPU.
enum class ResamplerPhase { linear, minimum };

class Resampler {
public:
    virtual ~Resampler() = default;
    // Converts `frames` interleaved frames of `input` and appends everything that comes out to `output`;
    // with no input, flushes what the filter holds back.
    virtual BackendStatus process(const float* input, size_t frames, std::vector<float>& output) = 0;
    // Forgets the filter state: the next call starts a fresh stream.
    virtual void clear() = 0;
};

// The high-quality resampler of libsoxr; an error when it cannot be made for these rates.
BackendResult<std::unique_ptr<Resampler>> makeSoxrResampler(double fromRate, double toRate, unsigned channels,
                                                            ResamplerPhase phase);

// Down-sampling by a whole number (48 -> 16 kHz: 3) with a short linear-phase filter: less delay than soxr's
// minimum phase at a fraction of its CPU. Nothing for a factor below 2 or no channels.
std::unique_ptr<Resampler> makeDecimator(unsigned factor, unsigned channels);

} // namespace vopra

#include "Platform/Facade/Resampler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

namespace vopra {

namespace {

// Flat to 7 kHz at a 16 kHz output, 90 dB down from 9 kHz: what lies between 8 and 9 kHz folds back above
// 7 kHz only, where speech has little left, and the filter is half as long as one that stops at 8 kHz.
constexpr double kPassbandEnd = 0.4375; // of the output rate
constexpr double kStopbandBegin = 0.5625;
constexpr double kAttenuationDb = 90.0;

double besselI0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 64 && term > 1e-12 * sum; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

// A Kaiser-windowed sinc low-pass for the input rate; odd length, symmetric, unity gain at 0 Hz.
std::vector<float> designTaps(unsigned factor) {
    const double transition = 2.0 * std::numbers::pi * (kStopbandBegin - kPassbandEnd) / double(factor);
    const auto half = size_t(std::ceil((kAttenuationDb - 7.95) / (2.285 * transition) / 2.0));
    const double beta = 0.1102 * (kAttenuationDb - 8.7);
    const double cutoff = (kPassbandEnd + kStopbandBegin) / 2.0 / double(factor); // cycles per input sample
    std::vector<double> taps(2 * half + 1);
    double sum = 0.0;
    for (size_t k = 0; k < taps.size(); ++k) {
        const double t = double(k) - double(half);
        const double sinc =
            t == 0.0 ? 2.0 * cutoff : std::sin(2.0 * std::numbers::pi * cutoff * t) / (std::numbers::pi * t);
        const double ratio = t / double(half);
        taps[k] = sinc * besselI0(beta * std::sqrt(std::max(0.0, 1.0 - ratio * ratio))) / besselI0(beta);
        sum += taps[k];
    }
    std::vector<float> out(taps.size());
    for (size_t k = 0; k < taps.size(); ++k)
        out[k] = float(taps[k] / sum);
    return out;
}

// Eight lanes at a time in vector registers: without them the compiler keeps one running sum, an order of
// magnitude slower.
using Lanes = float __attribute__((vector_size(32)));

float dot(const float* taps, const float* x, size_t n, size_t stride) {
    size_t k = 0;
    float sum = 0.0f;
    if (stride == 1) {
        Lanes even{}, odd{}; // two chains of additions, so one need not wait for the other
        for (; k + 16 <= n; k += 16) {
            Lanes t0, v0, t1, v1;
            std::memcpy(&t0, taps + k, sizeof t0);
            std::memcpy(&v0, x + k, sizeof v0);
            std::memcpy(&t1, taps + k + 8, sizeof t1);
            std::memcpy(&v1, x + k + 8, sizeof v1);
            even += t0 * v0;
            odd += t1 * v1;
        }
        even += odd;
        for (int lane = 0; lane < 8; ++lane)
            sum += even[lane];
    }
    for (; k < n; ++k)
        sum += taps[k] * x[k * stride];
    return sum;
}

// Whole-number down-sampling with a centred linear-phase filter: output j is the filtered input at j ×
// factor, so the stream keeps its timeline, and a sound comes out as soon as the filter's second half has
// arrived (about 1.4 ms at 48 -> 16 kHz), against a steady 12.5 ms for soxr's minimum-phase filter at several
// times the CPU.
class DecimatingResampler final : public Resampler {
public:
    DecimatingResampler(unsigned factor, unsigned channels)
        : factor(factor), channels(channels), taps(designTaps(factor)), half((taps.size() - 1) / 2) {
        clear();
    }

    BackendStatus process(const float* input, size_t frames, std::vector<float>& output) override {
        if (input) {
            window.insert(window.end(), input, input + frames * channels);
            received += int64_t(frames);
        } else {
            window.resize(window.size() + half * channels,
                          0.0f); // the filter's second half runs into silence
        }
        // Output j needs input up to j × factor + half; at the end, every j whose centre was received.
        const int64_t reach = int64_t(half);
        const int64_t available = input ? received : received + reach;
        while (next * factor + reach < available) {
            const float* x = window.data() + size_t(next * factor - reach - first) * channels;
            for (unsigned c = 0; c < channels; ++c)
                output.push_back(dot(taps.data(), x + c, taps.size(), channels));
            ++next;
        }
        if (!input) {
            clear();
            return {};
        }
        // Keep what the next output's window still needs.
        const int64_t keepFrom = next * factor - reach;
        window.erase(window.begin(), window.begin() + std::ptrdiff_t(size_t(keepFrom - first) * channels));
        first = keepFrom;
        return {};
    }

    void clear() override {
        window.assign(half * channels, 0.0f); // silence before the stream's first frame
        first = -int64_t(half);
        received = 0;
        next = 0;
    }

private:
    const int64_t factor;
    const unsigned channels;
    const std::vector<float> taps;
    const size_t half;
    std::vector<float> window; // interleaved frames from `first` on; capacity kept between calls
    int64_t first = 0;
    int64_t received = 0;
    int64_t next = 0; // the next output frame
};

} // namespace

std::unique_ptr<Resampler> makeDecimator(unsigned factor, unsigned channels) {
    if (factor < 2 || channels == 0) return nullptr;
    return std::make_unique<DecimatingResampler>(factor, channels);
}

} // namespace vopra

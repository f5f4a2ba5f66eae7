#pragma once
// Stateless operations on arrays of 32-bit float samples, and a thread-safe fixed-capacity FIFO.
//
// Every operation reads its input through a span and returns a new array, except the four in-place ones
// (the two windows, DC removal and pre-emphasis), which change the caller's samples. All of them may run
// on any thread at the same time.

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vopra {

namespace AudioProcessor {

// Linear interpolation with a running 32-bit position. Rates that are not positive, or that differ by
// less than 1 Hz, give the input back.
std::vector<float> resample(std::span<const float> samples, double fromRate, double toRate);
// Through the platform's converter; falls back to `resample` when the converter cannot be made or fails.
std::vector<float> resampleHighQuality(std::span<const float> samples, double fromRate, double toRate);

// a × ratio + b × (1 − ratio), the longer array's tail scaled alone; magnitudes above 1 soft-clipped by tanh.
std::vector<float> mix(std::span<const float> a, std::span<const float> b, float ratio);
std::vector<float> mixEqualPower(std::span<const float> a, std::span<const float> b);

// x × 32767, clamped and truncated; NaN gives 32767.
std::vector<int16_t> floatToInt16(std::span<const float> samples);
// v / 32768.
std::vector<float> int16ToFloat(std::span<const int16_t> values);
// Little-endian 16-bit PCM bytes.
std::string floatToInt16Bytes(std::span<const float> samples);
// A trailing odd byte is ignored.
std::vector<float> int16BytesToFloat(std::string_view bytes);

// Both channels must have the same length; the shorter one bounds the result.
std::vector<float> stereoToMono(std::span<const float> left, std::span<const float> right);
// An unpaired last sample is dropped; 0 or 1 samples come back unchanged.
std::vector<float> interleavedStereoToMono(std::span<const float> samples);

// 0 for an empty array or a NaN result.
float calculateRMS(std::span<const float> samples);
float calculatePeak(std::span<const float> samples);
// -infinity for x <= 0.
float linearToDecibels(float linear);
float decibelsToLinear(float decibels);

void applyHannWindow(std::span<float> samples);
void applyHammingWindow(std::span<float> samples);
void removeDC(std::span<float> samples);
void applyPreEmphasis(std::span<float> samples, float coefficient);

} // namespace AudioProcessor

// Fixed-capacity FIFO holding at most capacity − 1 samples; samples that do not fit are dropped. Every
// operation takes the buffer's lock for its whole duration. Share it through a shared_ptr.
class AudioRingBuffer {
public:
    explicit AudioRingBuffer(int64_t capacity);
    AudioRingBuffer(const AudioRingBuffer&) = delete;
    AudioRingBuffer& operator=(const AudioRingBuffer&) = delete;

    // Returns the number of samples stored.
    int64_t write(std::span<const float> samples);
    // Up to `count` samples, in order.
    std::vector<float> read(int64_t count);
    int64_t count();
    void clear();

private:
    int64_t waiting() const;

    std::vector<float> buffer;
    int64_t writeIndex = 0;
    int64_t readIndex = 0;
    int64_t capacity;
    std::mutex lock;
};

} // namespace vopra

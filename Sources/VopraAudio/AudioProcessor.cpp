/*
 * Converts, mixes, measures and shapes blocks of float samples, and passes samples between threads
 * through a locked ring. The free functions keep no state between calls, so each block is worked
 * on alone, without carry-over from the block before. Resampling through the platform's converter
 * drops back to plain linear interpolation when the converter cannot do the job, and both
 * float-to-integer paths share one rounding rule. The ring's two indices are its whole state:
 * writing moves one, reading moves the other, and both wrap at the capacity.
 */
#include "AudioProcessor.h"

#include "Platform/Facade/AVAudioConverter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace vopra {
namespace AudioProcessor {

std::vector<float> resample(std::span<const float> samples, double fromRate, double toRate) {
    const size_t n = samples.size();
    if (n == 0) return {};
    // The negated comparisons also catch NaN rates, which then give the input back.
    if (!(fromRate > 0) || !(toRate > 0) || std::abs(fromRate - toRate) < 1.0)
        return {samples.begin(), samples.end()};
    const double length = double(n) * (toRate / fromRate);
    // Less than one whole output sample gives nothing: one sample from 48000 to 16000 Hz has
    // length 0.33. The negated test also stops a NaN length before the cast to an integer.
    if (!(length >= 1.0)) return {};
    const size_t m = size_t(length);
    // Input samples moved per output sample: 48000 to 16000 Hz gives 3, 16000 to 32000 Hz gives
    // 0.5.
    const float step = float(fromRate / toRate);
    std::vector<float> out(m, 0.0f);
    float position = 0.0f;
    for (size_t i = 0; i < m; ++i) {
        const size_t k = size_t(position);
        const float fraction = position - float(k);
        // Between two inputs the value is interpolated; past the last pair the last sample is
        // held. Four samples doubled in rate make eight outputs, and the eighth, at position 3.5,
        // has no right neighbour and repeats the fourth.
        if (k + 1 < n) {
            out[i] = samples[k] * (1.0f - fraction) + samples[k + 1] * fraction;
        } else if (k < n) {
            out[i] = samples[k];
        }
        position += step;
    }
    return out;
}

std::vector<float> resampleHighQuality(std::span<const float> samples, double fromRate, double toRate) {
    const size_t n = samples.size();
    if (n == 0) return {};
    auto inputFormat = AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, fromRate, 1, false);
    auto outputFormat = AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, toRate, 1, false);
    if (!inputFormat || !outputFormat) return resample(samples, fromRate, toRate);
    auto converter = AVAudioConverter::make(*inputFormat, *outputFormat);
    if (!converter) return resample(samples, fromRate, toRate);

    auto input = AVAudioPCMBuffer::make(*inputFormat, uint32_t(n));
    if (!input) return {samples.begin(), samples.end()};
    input->setFrameLength(uint32_t(n));
    std::copy(samples.begin(), samples.end(), input->floatChannelData()[0]);
    auto output = AVAudioPCMBuffer::make(*outputFormat, uint32_t(double(n) * toRate / fromRate));
    if (!output) return {samples.begin(), samples.end()};

    // The whole input is handed over once, then the end of the stream, so the converter flushes its
    // filter: answering "no data now" instead would leave the last filter-length of audio inside it.
    bool handedOver = false;
    // Captures locals by reference, so it must not be called after this function returns.
    AVAudioConverterInputBlock inputBlock = [&](uint32_t, AVAudioConverterInputStatus& status) {
        if (handedOver) {
            status = AVAudioConverterInputStatus::endOfStream;
            return std::shared_ptr<AVAudioPCMBuffer>();
        }
        handedOver = true;
        status = AVAudioConverterInputStatus::haveData;
        return input;
    };
    std::optional<PlatformError> error;
    if (converter->convertToBuffer(*output, error, inputBlock) == AVAudioConverterOutputStatus::error) {
        return resample(samples, fromRate, toRate);
    }
    const float* data = output->floatChannelData()[0];
    // The converter may fill less than the buffer's capacity, so the frame length sets the size of
    // the result.
    return std::vector<float>(data, data + output->frameLength());
}

std::vector<float> mix(std::span<const float> a, std::span<const float> b, float ratio) {
    const size_t na = a.size(), nb = b.size();
    std::vector<float> out(std::max(na, nb));
    const float other = 1.0f - ratio;
    for (size_t i = 0; i < out.size(); ++i) {
        float value = 0.0f;
        // Past its end an array adds nothing, and the other keeps its own weight.
        if (i < na) value += a[i] * ratio;
        if (i < nb) value += b[i] * other;
        out[i] = std::abs(value) > 1.0f ? std::tanh(value) : value;
    }
    return out;
}

std::vector<float> mixEqualPower(std::span<const float> a, std::span<const float> b) {
    return mix(a, b, 0.707f);
}

namespace {

// x × 32767, clamped and truncated toward zero; NaN gives 32767.
int16_t toInt16(float x) {
    // Clamping lets NaN through, and converting NaN to an integer is undefined, so it is handled
    // first.
    if (std::isnan(x)) return 32767;
    // The clamp has to come before the cast, because a float out of range has no defined integer
    // value. 0.5 becomes 16383 and -1.0 becomes -32767; only inputs below -1 reach -32768.
    return int16_t(std::clamp(x * 32767.0f, -32768.0f, 32767.0f));
}

} // namespace

std::vector<int16_t> floatToInt16(std::span<const float> samples) {
    std::vector<int16_t> out(samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        out[i] = toInt16(samples[i]);
    return out;
}

std::vector<float> int16ToFloat(std::span<const int16_t> values) {
    std::vector<float> out(values.size());
    // Results lie from -1.0 up to just under 1.0, as 32767 gives about 0.99997.
    for (size_t i = 0; i < values.size(); ++i)
        out[i] = float(values[i]) / 32768.0f;
    return out;
}

std::string floatToInt16Bytes(std::span<const float> samples) {
    std::string bytes(samples.size() * 2, '\0');
    for (size_t i = 0; i < samples.size(); ++i) {
        // Unsigned, so that the shift below yields the plain high byte: -1.0 is -32767, or 0x8001,
        // stored as 01 then 80.
        const auto v = uint16_t(toInt16(samples[i]));
        bytes[2 * i] = char(v & 0xFF);
        bytes[2 * i + 1] = char(v >> 8);
    }
    return bytes;
}

std::vector<float> int16BytesToFloat(std::string_view bytes) {
    std::vector<float> out;
    out.reserve(bytes.size() / 2);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        // Each char goes through uint8_t first: where char is signed, a byte of 0x80 or more would
        // otherwise spread its sign over the other byte. Bytes 00 80 give -32768, so -1.0.
        const auto v = int16_t(uint16_t(uint8_t(bytes[i])) | uint16_t(uint8_t(bytes[i + 1]) << 8));
        out.push_back(float(v) / 32768.0f);
    }
    return out;
}

std::vector<float> stereoToMono(std::span<const float> left, std::span<const float> right) {
    std::vector<float> out(std::min(left.size(), right.size()));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = (left[i] + right[i]) * 0.5f;
    return out;
}

std::vector<float> interleavedStereoToMono(std::span<const float> samples) {
    if (samples.size() <= 1) return {samples.begin(), samples.end()};
    std::vector<float> out(samples.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = (samples[2 * i] + samples[2 * i + 1]) * 0.5f;
    return out;
}

float calculateRMS(std::span<const float> samples) {
    if (samples.empty()) return 0.0f;
    // Summed in double, so small squares are not lost in a long block.
    double sum = 0.0;
    for (float x : samples)
        sum += double(x) * double(x);
    const auto rms = float(std::sqrt(sum / double(samples.size())));
    return std::isnan(rms) ? 0.0f : rms;
}

float calculatePeak(std::span<const float> samples) {
    float peak = 0.0f;
    for (float x : samples) {
        // std::max would silently skip a NaN here; instead one NaN makes the whole peak 0.
        if (std::isnan(x)) return 0.0f;
        peak = std::max(peak, std::abs(x));
    }
    return peak;
}

float linearToDecibels(float linear) {
    // NaN fails this test too and gives -infinity.
    if (!(linear > 0.0f)) return -std::numeric_limits<float>::infinity();
    return 20.0f * std::log10(linear);
}

float decibelsToLinear(float decibels) {
    return std::pow(10.0f, decibels / 20.0f);
}

void applyHannWindow(std::span<float> samples) {
    const double n = double(samples.size());
    for (size_t k = 0; k < samples.size(); ++k) {
        // Dividing by n, not n - 1, makes the window periodic: it starts at 0 but does not return
        // to 0 on the last sample. The factor peaks near 1.633.
        samples[k] *= float(0.8165 * (1.0 - std::cos(2.0 * std::numbers::pi * double(k) / n)));
    }
}

void applyHammingWindow(std::span<float> samples) {
    const double n = double(samples.size());
    for (size_t k = 0; k < samples.size(); ++k) {
        samples[k] *= float(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * double(k) / n));
    }
}

void removeDC(std::span<float> samples) {
    if (samples.empty()) return;
    double sum = 0.0;
    for (float x : samples)
        sum += x;
    const auto mean = float(sum / double(samples.size()));
    for (float& x : samples)
        x -= mean;
}

void applyPreEmphasis(std::span<float> samples, float coefficient) {
    // Runs from the back so that samples[i - 1] is still unfiltered when it is used. The first
    // sample stays as it is: 1, 1, 1 with coefficient 0.5 becomes 1, 0.5, 0.5.
    for (size_t i = samples.size(); i-- > 1;)
        samples[i] -= coefficient * samples[i - 1];
}

} // namespace AudioProcessor

// A negative capacity would make an impossible vector; it holds nothing instead.
AudioRingBuffer::AudioRingBuffer(int64_t capacity)
    : buffer(size_t(std::max<int64_t>(capacity, 0)), 0.0f), capacity(std::max<int64_t>(capacity, 0)) {}

// The caller must hold the lock; taking it here would deadlock, as the mutex is not recursive.
// With capacity 8, read index 6 and write index 2, 8 - 6 + 2 = 4 samples wait.
int64_t AudioRingBuffer::waiting() const {
    return writeIndex >= readIndex ? writeIndex - readIndex : capacity - readIndex + writeIndex;
}

int64_t AudioRingBuffer::write(std::span<const float> samples) {
    std::lock_guard guard(lock);
    // One slot stays empty, because equal indices mean an empty ring. With capacity 8 and 5
    // waiting, a write of 4 stores its first 2. Capacity 0 leaves no room, so the modulo by
    // capacity is never reached.
    const int64_t room = std::max<int64_t>(capacity - 1 - waiting(), 0);
    const int64_t stored = std::min<int64_t>(room, int64_t(samples.size()));
    for (int64_t i = 0; i < stored; ++i) {
        buffer[size_t(writeIndex)] = samples[size_t(i)];
        writeIndex = (writeIndex + 1) % capacity;
    }
    return stored;
}

std::vector<float> AudioRingBuffer::read(int64_t wanted) {
    std::lock_guard guard(lock);
    // Zero or negative requests take nothing, which also keeps the size below from going negative.
    const int64_t taken = wanted > 0 ? std::min(waiting(), wanted) : 0;
    std::vector<float> out(static_cast<size_t>(taken));
    for (int64_t i = 0; i < taken; ++i) {
        out[size_t(i)] = buffer[size_t(readIndex)];
        readIndex = (readIndex + 1) % capacity;
    }
    return out;
}

int64_t AudioRingBuffer::count() {
    std::lock_guard guard(lock);
    return waiting();
}

void AudioRingBuffer::clear() {
    std::lock_guard guard(lock);
    // Equal indices empty the ring; the old samples stay in the storage until overwritten.
    writeIndex = 0;
    readIndex = 0;
}

} // namespace vopra

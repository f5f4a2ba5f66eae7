/*
 * Converts float PCM between sample rates, either by pulling input through a callback until an
 * output buffer is full or by pushing interleaved frames in directly. Both ways share one stream
 * state: the resampler's filter memory, the converted frames not yet handed out, and the ended
 * flag. The pull loop interleaves each input buffer, resamples it into the held queue and drains
 * that into the output's own layout. Once the end of the stream is seen, new input is ignored
 * until reset() or a change of algorithm.
 */
#include "Platform/Facade/AVAudioConverter.h"

#include <algorithm>
#include <cmath>

namespace vopra {

std::optional<AVAudioFormat> AVAudioFormat::make(AVAudioCommonFormat format, double sampleRate,
                                                 uint32_t channels, bool interleaved) {
    if (!std::isfinite(sampleRate) || !(sampleRate > 0) || channels == 0) return std::nullopt;
    return AVAudioFormat{format, sampleRate, channels, interleaved};
}

AudioStreamBasicDescription AVAudioFormat::streamDescription() const {
    AudioStreamBasicDescription asbd;
    asbd.mSampleRate = sampleRate;
    asbd.mFormatID = kAudioFormatLinearPCM;
    asbd.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked |
                        (isInterleaved ? 0u : kAudioFormatFlagIsNonInterleaved);
    // Non-interleaved frames count one channel only: stereo gives 4 bytes per frame, interleaved
    // stereo 8.
    const uint32_t frameBytes = isInterleaved ? 4 * channelCount : 4;
    asbd.mBytesPerPacket = frameBytes;
    asbd.mFramesPerPacket = 1;
    asbd.mBytesPerFrame = frameBytes;
    asbd.mChannelsPerFrame = channelCount;
    asbd.mBitsPerChannel = 32;
    return asbd;
}

std::shared_ptr<AVAudioPCMBuffer> AVAudioPCMBuffer::make(const AVAudioFormat& format,
                                                         uint32_t frameCapacity) {
    if (frameCapacity == 0 || format.channelCount == 0) return nullptr;
    return std::shared_ptr<AVAudioPCMBuffer>(new AVAudioPCMBuffer(format, frameCapacity));
}

AVAudioPCMBuffer::AVAudioPCMBuffer(const AVAudioFormat& format, uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
    if (format.isInterleaved) {
        storage.emplace_back(size_t(frameCapacity) * format.channelCount, 0.0f);
    } else {
        storage.assign(format.channelCount, std::vector<float>(frameCapacity, 0.0f));
    }
    // Taken once the storage has its final size; the vectors are not resized afterwards, so the
    // pointers stay valid.
    for (auto& channel : storage)
        channelPointers.push_back(channel.data());
}

void AVAudioPCMBuffer::setFrameLength(uint32_t length) {
    frameLength_ = std::min(length, frameCapacity_);
}

namespace {

// Frame `frame` of `buffer` as interleaved samples appended to `out`.
void appendInterleaved(const AVAudioPCMBuffer& buffer, std::vector<float>& out) {
    const uint32_t channels = buffer.format().channelCount;
    const uint32_t frames = buffer.frameLength();
    const float* const* data = buffer.floatChannelData();
    // With one channel both layouts are the same run of samples, so one copy does. Otherwise the
    // channel arrays [L0 L1] and [R0 R1] become L0 R0 L1 R1.
    if (buffer.format().isInterleaved || channels == 1) {
        out.insert(out.end(), data[0], data[0] + size_t(frames) * channels);
        return;
    }
    const size_t base = out.size();
    out.resize(base + size_t(frames) * channels);
    for (uint32_t f = 0; f < frames; ++f) {
        for (uint32_t c = 0; c < channels; ++c)
            out[base + size_t(f) * channels + c] = data[c][f];
    }
}

// Interleaved frames from `source` into `buffer` at frame `at`.
void storeInterleaved(const float* source, uint32_t frames, AVAudioPCMBuffer& buffer, uint32_t at) {
    // The caller keeps `at + frames` within the capacity; drainHeld caps its count for this.
    const uint32_t channels = buffer.format().channelCount;
    float* const* data = buffer.floatChannelData();
    if (buffer.format().isInterleaved || channels == 1) {
        std::copy(source, source + size_t(frames) * channels, data[0] + size_t(at) * channels);
        return;
    }
    for (uint32_t f = 0; f < frames; ++f) {
        for (uint32_t c = 0; c < channels; ++c)
            data[c][at + f] = source[size_t(f) * channels + c];
    }
}

PlatformError converterError(std::string description) {
    return PlatformError{"AVAudioConverter", -50, std::move(description), {}};
}

} // namespace

namespace {
std::unique_ptr<Resampler> makeResampler(const AVAudioFormat& from, const AVAudioFormat& to,
                                         AVSampleRateConverterAlgorithm algorithm) {
    // The least delay asked for: a whole-number step down gets the short decimator, any other ratio soxr's
    // minimum phase.
    const bool soonest = algorithm == AVSampleRateConverterAlgorithm::minimumPhase;
    const double factor = from.sampleRate / to.sampleRate;
    // 48000 to 16000 gives 3 and takes the decimator; 44100 to 16000 gives 2.75625 and goes to
    // soxr, as do steps up, where the factor is below 1.
    if (soonest && factor >= 2 && factor <= 16 && factor == std::floor(factor)) {
        return makeDecimator(unsigned(factor), from.channelCount);
    }
    const auto phase = soonest ? ResamplerPhase::minimum : ResamplerPhase::linear;
    auto made = makeSoxrResampler(from.sampleRate, to.sampleRate, from.channelCount, phase);
    return made ? std::move(*made) : nullptr;
}
} // namespace

std::shared_ptr<AVAudioConverter> AVAudioConverter::make(const AVAudioFormat& from, const AVAudioFormat& to,
                                                         AVSampleRateConverterAlgorithm algorithm) {
    if (from.channelCount == 0 || from.channelCount != to.channelCount) return nullptr;
    if (!(from.sampleRate > 0) || !(to.sampleRate > 0)) return nullptr;
    std::unique_ptr<Resampler> resampler;
    // From here on a null resampler means equal rates, so a failed creation must not get past this
    // block.
    if (from.sampleRate != to.sampleRate) {
        resampler = makeResampler(from, to, algorithm);
        if (!resampler) return nullptr;
    }
    return std::shared_ptr<AVAudioConverter>(new AVAudioConverter(from, to, std::move(resampler), algorithm));
}

bool AVAudioConverter::setSampleRateConverterAlgorithm(AVSampleRateConverterAlgorithm value) {
    if (resampler) {
        // Built before anything is changed, so a refusal leaves the running stream, its filter
        // state and the old algorithm in place.
        auto replacement = makeResampler(from, to, value);
        if (!replacement) return false;
        resampler = std::move(replacement);
    }
    algorithm = value;
    reset();
    return true;
}

AVAudioConverter::AVAudioConverter(const AVAudioFormat& from, const AVAudioFormat& to,
                                   std::unique_ptr<Resampler> resampler,
                                   AVSampleRateConverterAlgorithm algorithm)
    : from(from), to(to), resampler(std::move(resampler)), algorithm(algorithm) {}

AVAudioConverter::~AVAudioConverter() = default;

void AVAudioConverter::reset() {
    // Filter state and held output go together: keeping either would mix sound of the old stream
    // into the new one. Clearing `ended` lets input in again.
    if (resampler) resampler->clear();
    held.clear();
    heldOffset = 0;
    ended = false;
}

AVAudioConverterOutputStatus AVAudioConverter::convertToBuffer(AVAudioPCMBuffer& output,
                                                               std::optional<PlatformError>& outError,
                                                               const AVAudioConverterInputBlock& inputBlock) {
    outError.reset();
    output.setFrameLength(0);
    if (output.format().channelCount != to.channelCount) {
        outError = converterError("output buffer format differs from the converter's output format");
        return AVAudioConverterOutputStatus::error;
    }
    const uint32_t channels = to.channelCount;
    const uint32_t capacity = output.frameCapacity();
    const double ratio = to.sampleRate / from.sampleRate;
    uint32_t produced = 0;
    std::vector<float> input;

    auto drainHeld = [&] {
        // heldOffset counts samples, not frames. With 600 stereo frames held and room for 480, 480
        // are copied, the offset becomes 960 and the last 120 frames wait for the next call. If
        // room remains afterwards, the queue has been emptied, so newly converted frames land at
        // its start.
        const size_t heldFrames = (held.size() - heldOffset) / channels;
        const auto frames = uint32_t(std::min<size_t>(heldFrames, capacity - produced));
        storeInterleaved(held.data() + heldOffset, frames, output, produced);
        produced += frames;
        heldOffset += size_t(frames) * channels;
        if (heldOffset == held.size()) {
            held.clear();
            heldOffset = 0;
        }
        output.setFrameLength(produced);
    };
    auto process = [&](const float* data, size_t frames) -> bool {
        // Results go to `held` and not straight to the output, because one input block can yield
        // more than fits.
        if (const auto status = resampler->process(data, frames, held); !status) {
            outError = converterError(status.error().message);
            return false;
        }
        return true;
    };

    while (true) {
        drainHeld();
        // Full is tested before ended: when the last frames exactly fill the output, this call
        // says haveData and the next one returns endOfStream with no frames.
        if (produced == capacity) return AVAudioConverterOutputStatus::haveData;
        if (ended) return AVAudioConverterOutputStatus::endOfStream;

        AVAudioConverterInputStatus status = AVAudioConverterInputStatus::noDataNow;
        // Input frames for the room left, rounded up: from 24000 to 48000 the ratio is 2, so 5
        // missing frames ask for 3. A buffer of another size works too, since surplus is held and
        // a shortfall leads to another request.
        const auto wanted = uint32_t(std::ceil(double(capacity - produced) / ratio));
        const auto buffer = inputBlock(wanted, status);
        if (status == AVAudioConverterInputStatus::haveData && buffer && buffer->frameLength() == 0) {
            status = AVAudioConverterInputStatus::noDataNow; // an empty buffer would have us ask forever
        }
        switch (status) {
        case AVAudioConverterInputStatus::haveData:
            // Interleaving is not compared, because appendInterleaved takes both layouts.
            if (!buffer || buffer->format().channelCount != from.channelCount ||
                buffer->format().sampleRate != from.sampleRate) {
                outError = converterError("input buffer format differs from the converter's input format");
                return AVAudioConverterOutputStatus::error;
            }
            input.clear();
            appendInterleaved(*buffer, input);
            if (!resampler) {
                held.insert(held.end(), input.begin(), input.end());
            } else if (!process(input.data(), buffer->frameLength())) {
                return AVAudioConverterOutputStatus::error;
            }
            break;
        case AVAudioConverterInputStatus::noDataNow:
            // The stream stays open: a later call asks the input block again.
            return produced > 0 ? AVAudioConverterOutputStatus::haveData
                                : AVAudioConverterOutputStatus::inputRanDry;
        case AVAudioConverterInputStatus::endOfStream:
            // The null, zero-frame call flushes the filter's tail into `held`. The loop then goes
            // round again to drain it, over several calls if it is long, and `ended` keeps the
            // input block from being asked again.
            if (resampler && !process(nullptr, 0)) return AVAudioConverterOutputStatus::error;
            ended = true;
            break;
        }
    }
}

bool AVAudioConverter::convertInterleaved(const float* input, size_t frames, std::vector<float>& output,
                                          std::optional<PlatformError>& outError) {
    outError.reset();
    // What an earlier pull left behind comes first.
    output.insert(output.end(), held.begin() + long(heldOffset), held.end());
    // The leftovers are now in the caller's vector, and stay there even if the conversion below
    // fails.
    held.clear();
    heldOffset = 0;
    // Zero frames must stop here, since a zero-frame call is how convertToBuffer flushes the
    // filter. After the end of a stream the input is dropped and the call still succeeds.
    if (ended || frames == 0) return true;
    const size_t samples = frames * from.channelCount;
    if (!resampler) {
        output.insert(output.end(), input, input + samples);
        return true;
    }
    // An estimate that spares regrowth: 960 mono samples from 48000 to 16000 reserve 320 plus 64
    // spare.
    output.reserve(output.size() + size_t(double(samples) * to.sampleRate / from.sampleRate) + 64);
    // This path does not flush, so the filter may keep back sound that comes out with later input.
    if (const auto status = resampler->process(input, frames, output); !status) {
        outError = converterError(status.error().message);
        return false;
    }
    return true;
}

std::optional<std::vector<float>> convertOnce(AVAudioConverter& converter, const std::vector<float>& samples,
                                              std::optional<PlatformError>& error) {
    std::vector<float> converted;
    // The minimum of 1 guards the division below, which drops a trailing partial frame: 5 stereo
    // samples make 2 frames.
    const size_t channels = std::max<uint32_t>(converter.inputFormat().channelCount, 1);
    if (!converter.convertInterleaved(samples.data(), samples.size() / channels, converted, error))
        return std::nullopt;
    return converted;
}

std::optional<std::vector<float>> resampleWithConverter(const std::vector<float>& samples, double, double,
                                                        AVAudioConverter* converter,
                                                        void (*reportError)(const std::string& description)) {
    // A missing converter gives no value without a report; reportError is called only for a failed
    // conversion. The rates in force are those of the converter's own formats.
    if (!converter) return std::nullopt;
    std::optional<PlatformError> error;
    auto converted = convertOnce(*converter, samples, error);
    if (!converted && error && reportError) reportError(error->localizedDescription);
    return converted;
}

} // namespace vopra

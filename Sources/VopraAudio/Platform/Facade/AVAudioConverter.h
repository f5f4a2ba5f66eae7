#pragma once
// Audio formats, PCM buffers and the sample-rate converter with its pull model.
//
// The converter runs over the resampler backend (libsoxr, high quality, streaming), shared by every provider:
// filter state is kept from one `convertToBuffer` call to the next, and it is flushed when the input callback
// reports the end of the stream. Input that does not fit the output buffer is kept for the next call. One
// converter is used by one thread at a time.

#include "Platform/Facade/CoreAudioTypes.h"
#include "Platform/Facade/Resampler.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vopra {

enum class AVAudioCommonFormat { pcmFormatFloat32 = 1 };

struct AVAudioFormat {
    AVAudioCommonFormat commonFormat = AVAudioCommonFormat::pcmFormatFloat32;
    double sampleRate = 0;
    uint32_t channelCount = 0;
    bool isInterleaved = false;

    // No value when refused: a rate that is not a positive finite number, or no channels.
    static std::optional<AVAudioFormat> make(AVAudioCommonFormat format, double sampleRate, uint32_t channels,
                                             bool interleaved);
    AudioStreamBasicDescription streamDescription() const;

    friend bool operator==(const AVAudioFormat&, const AVAudioFormat&) = default;
};

// Float samples: one array per channel when non-interleaved, one interleaved array otherwise.
class AVAudioPCMBuffer {
public:
    // No buffer when refused (capacity 0).
    static std::shared_ptr<AVAudioPCMBuffer> make(const AVAudioFormat& format, uint32_t frameCapacity);

    const AVAudioFormat& format() const { return format_; }
    uint32_t frameCapacity() const { return frameCapacity_; }
    uint32_t frameLength() const { return frameLength_; }
    // Clamped to the capacity.
    void setFrameLength(uint32_t length);
    // One pointer per channel (a single one when interleaved).
    float* const* floatChannelData() { return channelPointers.data(); }
    const float* const* floatChannelData() const { return channelPointers.data(); }

private:
    AVAudioPCMBuffer(const AVAudioFormat& format, uint32_t frameCapacity);
    AVAudioFormat format_;
    uint32_t frameCapacity_;
    uint32_t frameLength_ = 0;
    std::vector<std::vector<float>> storage;
    std::vector<float*> channelPointers;
};

enum class AVAudioConverterInputStatus { haveData = 0, noDataNow = 1, endOfStream = 2 };
enum class AVAudioConverterOutputStatus { haveData = 0, inputRanDry = 1, endOfStream = 2, error = 3 };

// Asked for input with the number of packets wanted; answers a buffer and `haveData`, or no buffer and
// `noDataNow` / `endOfStream`.
using AVAudioConverterInputBlock = std::function<std::shared_ptr<AVAudioPCMBuffer>(
    uint32_t inNumberOfPackets, AVAudioConverterInputStatus& outStatus)>;

// How the rate is converted: `normal` is linear phase; `minimumPhase` hands a sound out sooner (a
// linear-phase filter holds its output back by half its length, one whole 20 ms piece here) but costs
// about fifteen times the CPU.
enum class AVSampleRateConverterAlgorithm { normal, minimumPhase };

class AVAudioConverter {
public:
    // No converter when refused (formats of different channel counts, or the resampler cannot be made).
    static std::shared_ptr<AVAudioConverter>
    make(const AVAudioFormat& from, const AVAudioFormat& to,
         AVSampleRateConverterAlgorithm algorithm = AVSampleRateConverterAlgorithm::normal);
    ~AVAudioConverter();

    const AVAudioFormat& inputFormat() const { return from; }
    const AVAudioFormat& outputFormat() const { return to; }

    // Fills `output` (its frame length is set) by pulling input until the output is full, the input has
    // no data for now (`inputRanDry`, or `haveData` when some output was produced), or the stream ended
    // and everything was flushed (`endOfStream`). `error` on a bad input buffer, with `outError` set.
    AVAudioConverterOutputStatus convertToBuffer(AVAudioPCMBuffer& output,
                                                 std::optional<PlatformError>& outError,
                                                 const AVAudioConverterInputBlock& inputBlock);

    // The push form of the same stream, without buffers of its own: appends to `output` what an earlier
    // pull left behind and everything `frames` interleaved input frames give now. False on a failure,
    // with `outError` set.
    bool convertInterleaved(const float* input, size_t frames, std::vector<float>& output,
                            std::optional<PlatformError>& outError);

    // Forgets filter state and held output; the next call starts a fresh stream.
    void reset();

    AVSampleRateConverterAlgorithm sampleRateConverterAlgorithm() const { return algorithm; }
    // Takes effect as a fresh stream (as after reset()); false when the resampler cannot be made.
    bool setSampleRateConverterAlgorithm(AVSampleRateConverterAlgorithm value);

private:
    AVAudioConverter(const AVAudioFormat& from, const AVAudioFormat& to, std::unique_ptr<Resampler> resampler,
                     AVSampleRateConverterAlgorithm algorithm);
    AVAudioFormat from;
    AVAudioFormat to;
    std::unique_ptr<Resampler> resampler; // null when the rates are equal (a copy)
    AVSampleRateConverterAlgorithm algorithm = AVSampleRateConverterAlgorithm::normal;
    std::vector<float> held; // converted interleaved frames not yet handed out
    size_t heldOffset = 0;   // in samples
    bool ended = false;
};

// One pass of `samples` (interleaved frames of the converter's input) through `converter`: everything it
// gives now (possibly nothing yet), or no value when the conversion fails, with the converter's error in
// `error`.
std::optional<std::vector<float>> convertOnce(AVAudioConverter& converter, const std::vector<float>& samples,
                                              std::optional<PlatformError>& error);

// A captured block (interleaved frames of the converter's input) through a capture's converter: everything it
// gives now, possibly nothing yet (it streams, so an empty result is no failure, and converting the block a
// second time would play it twice), or no value without a converter or when the conversion fails. A failure's
// description goes to `reportError` when there is one.
std::optional<std::vector<float>> resampleWithConverter(const std::vector<float>& samples, double fromRate,
                                                        double toRate, AVAudioConverter* converter,
                                                        void (*reportError)(const std::string& description));

} // namespace vopra

#include "CaptureFeed.h"

#include "AudioProcessor.h"

namespace vopra {

std::shared_ptr<CaptureFeed> CaptureFeed::start(const Strand& strand, AudioFormat output, size_t ringFrames,
                                                Consumer consumer, Diagnostics diagnostics,
                                                std::shared_ptr<RingWakeUps> wakeUps, int side) {
    std::shared_ptr<CaptureFeed> feed(new CaptureFeed(strand, output, std::move(consumer), diagnostics));
    std::weak_ptr<CaptureFeed> weak = feed;
    feed->ring = CaptureRing::create(
        strand, ringFrames,
        [weak](std::vector<float>&& samples, double rate, double timestamp, double arrival) {
            if (auto self = weak.lock()) self->handleBlock(std::move(samples), rate, timestamp, arrival);
        },
        diagnostics.fellBehind, std::move(wakeUps), side);
    // The ring's first wait is set up on the strand, where all its waits are.
    asio::dispatch(strand, [ring = feed->ring] { ring->start(); });
    return feed;
}

CaptureFeed::CaptureFeed(const Strand& strand, AudioFormat output, Consumer consumer, Diagnostics diagnostics)
    : strand(strand), output(output), consumer(std::move(consumer)), diagnostics(diagnostics) {}

void CaptureFeed::finish() {
    // Holds the feed until the ring has handed on its last blocks.
    asio::dispatch(strand, [self = shared_from_this()] { self->ring->finish(); });
}

asio::awaitable<void> CaptureFeed::finished() {
    auto hop = [] { return []() -> asio::awaitable<void> { co_return; }(); };
    co_await runOn(strand, hop);
}

void CaptureFeed::handleBlock(std::vector<float>&& samples, double rate, double timestamp, double arrival) {
    const double outputRate = output.sampleRate;
    if (rate != outputRate) {
        if (rate > 0 && (!converter || converter->inputFormat().sampleRate != rate)) {
            const auto from = AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, rate, 1, false);
            const auto to = AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, outputRate, 1, false);
            // Live audio: the converter with the least delay (from 48 kHz a short decimator, about 1.4 ms),
            // the same for both sources, so the echo canceller sees the same phase on both.
            converter = from && to
                            ? AVAudioConverter::make(*from, *to, AVSampleRateConverterAlgorithm::minimumPhase)
                            : nullptr;
        }
        std::optional<std::vector<float>> converted;
        if (rate > 0)
            converted = resampleWithConverter(samples, rate, outputRate, converter.get(),
                                              diagnostics.resamplingError);
        samples = converted ? std::move(*converted)
                            : AudioProcessor::resample(std::move(samples), rate, outputRate);
    }
    if (consumer) consumer(AudioBuffer{std::move(samples), output, timestamp}, arrival);
}

} // namespace vopra

#include "Platform/Facade/AVAudioConverter.h"
#include "Platform/Facade/Resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <numbers>

using namespace vopra;

namespace {

AVAudioFormat mono(double rate) {
    return *AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, rate, 1, false);
}

std::shared_ptr<AVAudioPCMBuffer> bufferOf(const std::vector<float>& samples, double rate) {
    auto buffer = AVAudioPCMBuffer::make(mono(rate), uint32_t(samples.size()));
    buffer->setFrameLength(uint32_t(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
    return buffer;
}

std::vector<float> sine(size_t n, double rate, size_t offset = 0) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = float(0.5 * std::sin(2 * std::numbers::pi * 300 * double(i + offset) / rate));
    return x;
}

// Feeds `chunks` one per call (then "no data now"), and the end of the stream when `ending` is set.
struct Feeder {
    std::deque<std::shared_ptr<AVAudioPCMBuffer>> chunks;
    bool ending = false;
    AVAudioConverterInputBlock block() {
        return [this](uint32_t, AVAudioConverterInputStatus& status) -> std::shared_ptr<AVAudioPCMBuffer> {
            if (!chunks.empty()) {
                auto next = chunks.front();
                chunks.pop_front();
                status = AVAudioConverterInputStatus::haveData;
                return next;
            }
            status =
                ending ? AVAudioConverterInputStatus::endOfStream : AVAudioConverterInputStatus::noDataNow;
            return nullptr;
        };
    }
};

std::vector<float> take(const AVAudioPCMBuffer& buffer) {
    return {buffer.floatChannelData()[0], buffer.floatChannelData()[0] + buffer.frameLength()};
}

} // namespace

TEST(PlatformConverter, StreamingKeepsFilterStateAndFlushesAtTheEnd) {
    const double from = 48000, to = 16000;
    auto whole = AVAudioConverter::make(mono(from), mono(to));
    auto streamed = AVAudioConverter::make(mono(from), mono(to));
    ASSERT_TRUE(whole && streamed);
    const auto signal = sine(48000, from);

    Feeder oneShot{{bufferOf(signal, from)}, true};
    auto out = AVAudioPCMBuffer::make(mono(to), 20000);
    std::optional<PlatformError> error;
    EXPECT_EQ(whole->convertToBuffer(*out, error, oneShot.block()),
              AVAudioConverterOutputStatus::endOfStream);
    const auto reference = take(*out);
    EXPECT_EQ(reference.size(), 16000u);

    // The same signal in 20 ms pieces, one per call, then the end: same samples, same count.
    std::vector<float> pieces;
    Feeder feeder;
    auto piece = AVAudioPCMBuffer::make(mono(to), 400);
    AVAudioConverterOutputStatus status{};
    for (size_t at = 0; at < signal.size(); at += 960) {
        feeder.chunks.push_back(bufferOf({signal.begin() + long(at), signal.begin() + long(at + 960)}, from));
        status = streamed->convertToBuffer(*piece, error, feeder.block());
        ASSERT_NE(status, AVAudioConverterOutputStatus::error);
        auto part = take(*piece);
        pieces.insert(pieces.end(), part.begin(), part.end());
    }
    feeder.ending = true;
    do {
        status = streamed->convertToBuffer(*piece, error, feeder.block());
        auto part = take(*piece);
        pieces.insert(pieces.end(), part.begin(), part.end());
    } while (status == AVAudioConverterOutputStatus::haveData);
    EXPECT_EQ(status, AVAudioConverterOutputStatus::endOfStream);
    ASSERT_EQ(pieces.size(), reference.size());
    for (size_t i = 0; i < pieces.size(); ++i)
        ASSERT_NEAR(pieces[i], reference[i], 1e-5f) << i;
}

TEST(PlatformConverter, PullModelStatuses) {
    const double from = 16000, to = 32000;
    auto converter = AVAudioConverter::make(mono(from), mono(to));
    auto small = AVAudioPCMBuffer::make(mono(to), 100);
    std::optional<PlatformError> error;

    Feeder nothing;
    EXPECT_EQ(converter->convertToBuffer(*small, error, nothing.block()),
              AVAudioConverterOutputStatus::inputRanDry);
    EXPECT_EQ(small->frameLength(), 0u);

    // More output than fits: the output is filled, the rest is held for the next call.
    Feeder one{{bufferOf(sine(1600, from), from)}};
    EXPECT_EQ(converter->convertToBuffer(*small, error, one.block()), AVAudioConverterOutputStatus::haveData);
    EXPECT_EQ(small->frameLength(), 100u);
    EXPECT_EQ(converter->convertToBuffer(*small, error, nothing.block()),
              AVAudioConverterOutputStatus::haveData);
    EXPECT_EQ(small->frameLength(), 100u);

    // A buffer of another rate is an error with an error object.
    Feeder wrong{{bufferOf(sine(10, 44100), 44100)}};
    auto big = AVAudioPCMBuffer::make(mono(to), 10000);
    big->setFrameLength(0);
    Feeder drain;
    while (converter->convertToBuffer(*big, error, drain.block()) == AVAudioConverterOutputStatus::haveData) {
    }
    EXPECT_EQ(converter->convertToBuffer(*big, error, wrong.block()), AVAudioConverterOutputStatus::error);
    EXPECT_TRUE(error.has_value());

    // Same rates: a copy.
    auto copy = AVAudioConverter::make(mono(from), mono(from));
    Feeder same{{bufferOf({0.25f, -0.5f}, from)}, true};
    EXPECT_EQ(copy->convertToBuffer(*big, error, same.block()), AVAudioConverterOutputStatus::endOfStream);
    EXPECT_EQ(take(*big), (std::vector<float>{0.25f, -0.5f}));
}

TEST(PlatformConverter, RefusedFormatsAndBuffers) {
    EXPECT_FALSE(AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, 0, 1, false));
    EXPECT_FALSE(AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, NAN, 1, false));
    EXPECT_FALSE(AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, 16000, 0, false));
    EXPECT_FALSE(AVAudioPCMBuffer::make(mono(16000), 0));
    auto stereo = *AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, 16000, 2, false);
    EXPECT_FALSE(AVAudioConverter::make(mono(16000), stereo));
}

TEST(PlatformConverter, MinimumPhaseHandsASoundOutOnePieceSooner) {
    // A click at 0.5 s fed in 20 ms pieces, 48 -> 16 kHz: the piece after which it comes out, and where.
    struct Seen {
        int piece = -1;
        size_t position = 0;
    };
    auto run = [](AVSampleRateConverterAlgorithm algorithm) {
        auto converter = AVAudioConverter::make(mono(48000), mono(16000));
        EXPECT_TRUE(converter->setSampleRateConverterAlgorithm(algorithm));
        EXPECT_EQ(converter->sampleRateConverterAlgorithm(), algorithm);
        Seen seen;
        float loudest = 0;
        size_t produced = 0;
        for (int piece = 0; piece < 50; ++piece) {
            std::vector<float> samples(960, 0.0f);
            if (piece == 25) samples[0] = 1.0f;
            const auto out = resampleWithConverter(samples, 48000, 16000, converter.get(), nullptr);
            EXPECT_TRUE(out.has_value());
            for (size_t i = 0; out && i < out->size(); ++i) {
                if (std::fabs((*out)[i]) > loudest) {
                    loudest = std::fabs((*out)[i]);
                    seen = {piece, produced + i};
                }
            }
            if (out) produced += out->size();
        }
        return seen;
    };
    const Seen linear = run(AVSampleRateConverterAlgorithm::normal);
    const Seen minimum = run(AVSampleRateConverterAlgorithm::minimumPhase);
    EXPECT_EQ(minimum.piece, 25);
    EXPECT_EQ(linear.piece, 26);
    // Either way the click keeps its place on the output's timeline (within a few samples).
    EXPECT_NEAR(double(linear.position), 8000.0, 3.0);
    EXPECT_NEAR(double(minimum.position), 8000.0, 3.0);
}

TEST(PlatformConverter, PushAndPullFormsContinueOneStream) {
    // The same 20 ms pieces through two converters, one pulled with a small buffer (so output is held back
    // between calls) and one alternately pulled and pushed: the two streams are the same.
    auto pull = [](AVAudioConverter& converter, const std::vector<float>& piece, std::vector<float>& out) {
        auto input = AVAudioPCMBuffer::make(converter.inputFormat(), uint32_t(piece.size()));
        input->setFrameLength(uint32_t(piece.size()));
        std::copy(piece.begin(), piece.end(), input->floatChannelData()[0]);
        auto output = AVAudioPCMBuffer::make(converter.outputFormat(), 100);
        bool given = false;
        std::optional<PlatformError> error;
        // Pulled until the piece is taken; what does not fit stays held for the next call.
        while (!given) {
            converter.convertToBuffer(*output, error, [&](uint32_t, AVAudioConverterInputStatus& status) {
                status =
                    given ? AVAudioConverterInputStatus::noDataNow : AVAudioConverterInputStatus::haveData;
                auto handed = given ? nullptr : input;
                given = true;
                return handed;
            });
            out.insert(out.end(), output->floatChannelData()[0],
                       output->floatChannelData()[0] + output->frameLength());
        }
    };
    auto reference = AVAudioConverter::make(mono(48000), mono(16000));
    auto mixed = AVAudioConverter::make(mono(48000), mono(16000));
    std::vector<float> expected, got;
    for (int piece = 0; piece < 20; ++piece) {
        std::vector<float> samples(960);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = float(std::sin(0.01 * double(piece * 960 + i)));
        pull(*reference, samples, expected);
        if (piece % 2 == 0) {
            pull(*mixed, samples, got);
        } else {
            std::optional<PlatformError> error;
            ASSERT_TRUE(mixed->convertInterleaved(samples.data(), samples.size(), got, error));
        }
    }
    // The pulled converter still holds some back: compare what both gave.
    ASSERT_GT(expected.size(), 1500u);
    ASSERT_GE(got.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i += 7)
        ASSERT_NEAR(got[i], expected[i], 1e-4) << i; // a sample lost or doubled shows as ~0.03
}

TEST(PlatformDecimator, KeepsTheBandAndStopsWhatWouldFoldBack) {
    // Tones through the whole-number decimator, gain in dB measured after the filter has filled.
    auto gainDb = [](unsigned factor, double hz) {
        const double from = 16000.0 * factor;
        auto decimator = makeDecimator(factor, 1);
        std::vector<float> in(static_cast<size_t>(from)), out;
        for (size_t i = 0; i < in.size(); ++i)
            in[i] = float(0.5 * std::sin(2 * std::numbers::pi * hz * double(i) / from));
        EXPECT_TRUE(decimator->process(in.data(), in.size(), out));
        double energy = 0;
        for (size_t i = 1000; i < 15000; ++i)
            energy += double(out[i]) * out[i];
        return 10 * std::log10(energy / 14000 / 0.125);
    };
    for (unsigned factor : {2u, 3u, 6u}) {
        SCOPED_TRACE(factor);
        EXPECT_NEAR(gainDb(factor, 1000), 0.0, 0.01);
        EXPECT_NEAR(gainDb(factor, 7000), 0.0, 0.05);
        EXPECT_LT(gainDb(factor, 9200), -85.0); // would fold back to 6.8 kHz
        EXPECT_LT(gainDb(factor, 15000), -85.0);
    }
}

TEST(PlatformDecimator, PiecesMakeOneStreamAndTheEndFlushesTheRest) {
    // Stereo 48 -> 16 kHz: a tone on the left, silence on the right, in pieces of odd sizes against one
    // piece.
    const size_t frames = 4801;
    std::vector<float> in(frames * 2, 0.0f);
    for (size_t i = 0; i < frames; ++i)
        in[2 * i] = float(std::sin(0.05 * double(i)));
    auto whole = makeDecimator(3, 2), pieces = makeDecimator(3, 2);
    std::vector<float> expected, got;
    ASSERT_TRUE(whole->process(in.data(), frames, expected));
    ASSERT_TRUE(whole->process(nullptr, 0, expected));
    size_t at = 0;
    for (size_t size : {1u, 7u, 960u, 2u, 333u, 960u, 1u}) {
        ASSERT_TRUE(pieces->process(in.data() + at * 2, size, got));
        at += size;
    }
    ASSERT_TRUE(pieces->process(in.data() + at * 2, frames - at, got));
    ASSERT_TRUE(pieces->process(nullptr, 0, got));
    ASSERT_EQ(expected.size(), 2 * ((frames + 2) / 3)); // every input frame accounted for, none invented
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_FLOAT_EQ(got[i], expected[i]) << i;
    for (size_t i = 1; i < got.size(); i += 2)
        ASSERT_EQ(got[i], 0.0f) << i;
    // Centred: the tone's samples line up with the input's every third frame.
    for (size_t j = 200; j < 1400; j += 97)
        ASSERT_NEAR(got[2 * j], in[2 * 3 * j], 1e-3) << j;
    // After the end, a new stream starts from silence.
    std::vector<float> again;
    ASSERT_TRUE(pieces->process(in.data(), frames, again));
    ASSERT_TRUE(pieces->process(nullptr, 0, again));
    ASSERT_EQ(again, expected);
}

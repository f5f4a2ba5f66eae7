#include "Platform/AVAudioConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <numbers>

using namespace vopra;

namespace {

AVAudioFormat mono(double rate) { return *AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, rate, 1, false); }

std::shared_ptr<AVAudioPCMBuffer> bufferOf(const std::vector<float>& samples, double rate) {
    auto buffer = AVAudioPCMBuffer::make(mono(rate), uint32_t(samples.size()));
    buffer->setFrameLength(uint32_t(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
    return buffer;
}

std::vector<float> sine(size_t n, double rate, size_t offset = 0) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = float(0.5 * std::sin(2 * std::numbers::pi * 300 * double(i + offset) / rate));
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
            status = ending ? AVAudioConverterInputStatus::endOfStream : AVAudioConverterInputStatus::noDataNow;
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
    EXPECT_EQ(whole->convertToBuffer(*out, error, oneShot.block()), AVAudioConverterOutputStatus::endOfStream);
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
    for (size_t i = 0; i < pieces.size(); ++i) ASSERT_NEAR(pieces[i], reference[i], 1e-5f) << i;
}

TEST(PlatformConverter, PullModelStatuses) {
    const double from = 16000, to = 32000;
    auto converter = AVAudioConverter::make(mono(from), mono(to));
    auto small = AVAudioPCMBuffer::make(mono(to), 100);
    std::optional<PlatformError> error;

    Feeder nothing;
    EXPECT_EQ(converter->convertToBuffer(*small, error, nothing.block()), AVAudioConverterOutputStatus::inputRanDry);
    EXPECT_EQ(small->frameLength(), 0u);

    // More output than fits: the output is filled, the rest is held for the next call.
    Feeder one{{bufferOf(sine(1600, from), from)}};
    EXPECT_EQ(converter->convertToBuffer(*small, error, one.block()), AVAudioConverterOutputStatus::haveData);
    EXPECT_EQ(small->frameLength(), 100u);
    EXPECT_EQ(converter->convertToBuffer(*small, error, nothing.block()), AVAudioConverterOutputStatus::haveData);
    EXPECT_EQ(small->frameLength(), 100u);

    // A buffer of another rate is an error with an error object.
    Feeder wrong{{bufferOf(sine(10, 44100), 44100)}};
    auto big = AVAudioPCMBuffer::make(mono(to), 10000);
    big->setFrameLength(0);
    Feeder drain;
    while (converter->convertToBuffer(*big, error, drain.block()) == AVAudioConverterOutputStatus::haveData) {}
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
            std::optional<PlatformError> error;
            const auto out = convertOnce(*converter, samples, 48000, 16000, error);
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
                status = given ? AVAudioConverterInputStatus::noDataNow : AVAudioConverterInputStatus::haveData;
                auto handed = given ? nullptr : input;
                given = true;
                return handed;
            });
            out.insert(out.end(), output->floatChannelData()[0], output->floatChannelData()[0] + output->frameLength());
        }
    };
    auto reference = AVAudioConverter::make(mono(48000), mono(16000));
    auto mixed = AVAudioConverter::make(mono(48000), mono(16000));
    std::vector<float> expected, got;
    for (int piece = 0; piece < 20; ++piece) {
        std::vector<float> samples(960);
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = float(std::sin(0.01 * double(piece * 960 + i)));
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
    for (size_t i = 0; i < expected.size(); i += 7) ASSERT_NEAR(got[i], expected[i], 1e-4) << i; // a sample lost or doubled shows as ~0.03
}

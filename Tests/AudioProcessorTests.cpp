/*
 * Checks the stateless sample utilities (resampling, mixing, PCM conversion, channel folding,
 * levels, windows and filters) and the ring buffer against values worked out by hand. Inputs are
 * short literals or come from the ramp and sine helpers, whose exact values or pitch can be
 * predicted after conversion. Most tests run a table of named cases, with the name put in the
 * failure trace. The last test shares a ring between one writer thread and one reader to check
 * order under concurrency.
 */
#include "AudioProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <thread>

using namespace vopra;
namespace AP = vopra::AudioProcessor;
// The utilities read spans; a braced list needs an array to stand in.
using Samples = std::vector<float>;

namespace {
// Each value equals its index, so a resampled value directly shows the input position it was read
// from.
std::vector<float> ramp(size_t n) {
    std::vector<float> values(n);
    for (size_t i = 0; i < n; ++i)
        values[i] = float(i);
    return values;
}
std::vector<float> sine(double frequency, double rate, size_t n) {
    std::vector<float> values(n);
    for (size_t i = 0; i < n; ++i)
        values[i] = float(0.5 * std::sin(2 * std::numbers::pi * frequency * double(i) / rate));
    return values;
}
// Zero crossings per second, rising only: a frequency estimate that ignores the edges' filter ramps.
double estimateFrequency(const std::vector<float>& x, double rate) {
    size_t first = 0, last = 0, crossings = 0;
    for (size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    // N crossings enclose N - 1 periods. Crossings at 10, 20 and 30 at 1000 Hz give 2 * 1000 / 20
    // = 100 Hz. Fewer than two span no period, and returning 0 also avoids dividing by zero.
    return crossings < 2 ? 0 : double(crossings - 1) * rate / double(last - first);
}
} // namespace

TEST(AudioProcessorResample, LinearKeepsPositionsAndLengths) {
    auto down = AP::resample(ramp(480), 48000, 16000);
    ASSERT_EQ(down.size(), 160u);
    for (size_t i = 0; i < down.size(); ++i)
        EXPECT_FLOAT_EQ(down[i], float(3 * i)) << i;

    auto up = AP::resample(ramp(160), 16000, 48000);
    ASSERT_EQ(up.size(), 480u);
    EXPECT_FLOAT_EQ(up[1], 1.0f / 3.0f);
    // Output 478 maps to input position 159.33, past the last sample at 159, so the last value is
    // held instead of the slope being continued.
    EXPECT_FLOAT_EQ(up[478], 159.0f);
    EXPECT_FLOAT_EQ(up[479], 159.0f);
}

TEST(AudioProcessorResample, LinearUnchangedCases) {
    const auto input = ramp(10);
    struct Case {
        const char* name;
        double from, to;
        std::vector<float> expected;
    };
    // Unusable rates return the input as it came, not an empty result. In the last case 10 * 1000
    // / 48000 is about 0.2, which truncates to zero samples.
    for (const auto& c : {Case{"rates within 1 Hz", 44100, 44100.5, input},
                          Case{"zero from-rate", 0, 16000, input}, Case{"negative to-rate", 16000, -1, input},
                          Case{"NaN rate", NAN, 16000, input}, Case{"shrinks to nothing", 48000, 1000, {}}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AP::resample(input, c.from, c.to), c.expected);
    }
    EXPECT_TRUE(AP::resample({}, 48000, 16000).empty());
}

TEST(AudioProcessorResample, HighQualityKeepsLengthAndFrequency) {
    for (auto [from, to] :
         {std::pair{48000.0, 16000.0}, {16000.0, 32000.0}, {44100.0, 48000.0}, {8000.0, 8000.0}}) {
        SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
        const size_t n = size_t(from); // one second
        const auto out = AP::resampleHighQuality(sine(440, from, n), from, to);
        // The converter is flushed: the whole second comes out, not less its filter delay.
        EXPECT_EQ(out.size(), size_t(double(n) * to / from));
        EXPECT_NEAR(estimateFrequency(out, to), 440.0, 1.0);
        // 200 samples are cut from each end so the filter's ramps don't pull the level down. A
        // sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354.
        EXPECT_NEAR(AP::calculateRMS(std::vector<float>(out.begin() + 200, out.end() - 200)),
                    0.5 / std::sqrt(2.0), 0.01);
    }
}

TEST(AudioProcessorResample, HighQualityFallsBackOnBadRates) {
    const auto input = ramp(10);
    EXPECT_TRUE(AP::resampleHighQuality({}, 48000, 16000).empty());
    EXPECT_EQ(AP::resampleHighQuality(input, 0, 16000), input);             // linear: unchanged
    EXPECT_EQ(AP::resampleHighQuality(input, 48000, NAN), input);           // linear: unchanged
    EXPECT_EQ(AP::resampleHighQuality(ramp(30), 48000, 16000).size(), 10u); // short input still converts
}

TEST(AudioProcessorMix, Table) {
    struct Case {
        const char* name;
        std::vector<float> a, b;
        float ratio;
        std::vector<float> expected;
    };
    // The ratio is the share of a, and b gets the rest: 0.5 * 0.25 + 0.2 * 0.75 = 0.275. The
    // shorter input counts as silence past its end, so 0.4 alone becomes 0.1. Only sums beyond
    // magnitude 1 go through tanh; exactly 1 stays 1.
    for (const auto& c : {Case{"b longer", {0.8f}, {0.8f, 0.5f}, 0.5f, {0.8f, 0.25f}},
                          Case{"a longer", {0.5f, 0.4f}, {0.2f}, 0.25f, {0.275f, 0.1f}},
                          Case{"magnitude 1 not clipped", {1.0f}, {1.0f}, 0.0f, {1.0f}},
                          Case{"soft clip", {2.0f}, {2.0f}, 0.5f, {std::tanh(2.0f)}},
                          Case{"negative soft clip", {-3.0f}, {-1.0f}, 0.5f, {std::tanh(-2.0f)}},
                          Case{"both empty", {}, {}, 0.5f, {}}}) {
        SCOPED_TRACE(c.name);
        const auto out = AP::mix(c.a, c.b, c.ratio);
        ASSERT_EQ(out.size(), c.expected.size());
        for (size_t i = 0; i < out.size(); ++i)
            EXPECT_NEAR(out[i], c.expected[i], 1e-6f) << i;
    }
    // The gain is the rounded constant 0.707: 1 / sqrt(2) differs by about 0.0001, which this
    // tolerance would reject.
    EXPECT_NEAR(AP::mixEqualPower(Samples{1.0f}, Samples{0.0f})[0], 0.707f, 1e-6f);
}

TEST(AudioProcessorPCM, Int16Conversions) {
    // Scaling is by 32767, then clamping, then truncation toward zero: 0.00002 gives 0.66 and so
    // 0, and -0.99999 gives -32766.67 and so -32766. Hence -32768 is reached only by clamping, and
    // NaN lands on the upper limit.
    EXPECT_EQ(AP::floatToInt16(Samples{1.0f, -1.0f, 1.5f, -1.5f, 0.00002f, -0.99999f, NAN}),
              (std::vector<int16_t>{32767, -32767, 32767, -32768, 0, -32766, 32767}));
    EXPECT_EQ(AP::int16ToFloat(std::vector<int16_t>{-32768, 32767, 0}),
              (std::vector<float>{-1.0f, 32767.0f / 32768.0f, 0.0f}));

    const std::string bytes = AP::floatToInt16Bytes(Samples{1.0f, -1.0f, 0.5f});
    // Low byte first: 32767 is FF 7F, -32767 is 01 80, and 0.5 truncates to 16383, which is FF 3F.
    EXPECT_EQ(bytes, std::string("\xFF\x7F\x01\x80\xFF\x3F", 6));

    struct Case {
        const char* name;
        std::string bytes;
        std::vector<float> expected;
    };
    // The explicit lengths matter, because a literal starting with \x00 would otherwise make an
    // empty string. The round trip isn't exact, since encoding multiplies by 32767 and decoding
    // divides by 32768.
    for (const auto& c :
         {Case{"odd trailing byte ignored", std::string("\x00\x80\x7F", 3), {-1.0f}},
          Case{"one byte", std::string("\x01", 1), {}}, Case{"empty", "", {}},
          Case{"round trip", bytes, {32767.0f / 32768, -32767.0f / 32768, 16383.0f / 32768}}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AP::int16BytesToFloat(c.bytes), c.expected);
    }
}

TEST(AudioProcessorChannels, Folding) {
    EXPECT_EQ(AP::stereoToMono(Samples{1, 2}, Samples{3, 4}), (std::vector<float>{2, 3}));
    // The shorter channel sets the length, so 2 and 9 have no partner and are dropped.
    EXPECT_EQ(AP::stereoToMono(Samples{1, 2, 9}, Samples{3}), (std::vector<float>{2}));
    EXPECT_EQ(AP::interleavedStereoToMono(Samples{1, 3, 5}), (std::vector<float>{2}));
    // A lone sample passes through unchanged, while an unpaired one after full pairs is dropped,
    // as the 5 is above.
    EXPECT_EQ(AP::interleavedStereoToMono(Samples{7}), (std::vector<float>{7}));
    EXPECT_EQ(AP::interleavedStereoToMono(Samples{1, 3, 5, 7}), (std::vector<float>{2, 6}));
}

TEST(AudioProcessorLevels, Table) {
    EXPECT_EQ(AP::calculateRMS({}), 0.0f);
    EXPECT_NEAR(AP::calculateRMS(Samples{3, -4}), std::sqrt(12.5f), 1e-6f);
    EXPECT_EQ(AP::calculateRMS(Samples{NAN, 1}), 0.0f);
    EXPECT_EQ(AP::calculatePeak({}), 0.0f);
    EXPECT_EQ(AP::calculatePeak(Samples{0.5f, -0.75f, 0.25f}), 0.75f);
    // One NaN makes the whole peak 0, even with a valid 0.5 beside it.
    EXPECT_EQ(AP::calculatePeak(Samples{0.5f, NAN}), 0.0f);
    EXPECT_EQ(AP::linearToDecibels(0), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(AP::linearToDecibels(-1), -std::numeric_limits<float>::infinity());
    EXPECT_NEAR(AP::linearToDecibels(0.1f), -20.0f, 1e-5f);
    EXPECT_NEAR(AP::decibelsToLinear(-6.0f), 0.501187f, 1e-5f);
}

TEST(AudioProcessorInPlace, WindowsAndFilters) {
    std::vector<float> hann(4, 1.0f);
    AP::applyHannWindow(hann);
    EXPECT_NEAR(hann[0], 0.0f, 1e-6f);
    // The weights 0, 0.5, 1, 0.5 are scaled by about 1.633, which brings their mean square to 1.
    // The Hamming window below isn't scaled: its peak leaves 2.0 as it was.
    EXPECT_NEAR(hann[1], 0.8165f, 1e-6f);
    EXPECT_NEAR(hann[2], 1.633f, 1e-5f);

    std::vector<float> hamming(4, 2.0f);
    AP::applyHammingWindow(hamming);
    EXPECT_NEAR(hamming[0], 0.16f, 1e-6f);
    EXPECT_NEAR(hamming[2], 2.0f, 1e-6f);

    std::vector<float> dc{1, 2, 3, 6};
    AP::removeDC(dc);
    EXPECT_EQ(dc, (std::vector<float>{-2, -1, 0, 3}));

    // Each step uses the previous sample's original value.
    std::vector<float> emphasis{1, 2, 4};
    AP::applyPreEmphasis(emphasis, 0.5f);
    // 4 - 0.5 * 2 = 3; using the already filtered 1.5 would give 3.25. The first sample has no
    // predecessor and stays.
    EXPECT_EQ(emphasis, (std::vector<float>{1, 1.5f, 3}));
    std::vector<float> single{5};
    AP::applyPreEmphasis(single, 0.9f);
    EXPECT_EQ(single, std::vector<float>{5});
}

TEST(AudioRingBufferTest, HoldsOneFewerThanCapacityAndWraps) {
    AudioRingBuffer ring(4);
    EXPECT_EQ(ring.write(Samples{1, 2, 3, 4, 5}), 3);
    EXPECT_EQ(ring.count(), 3);
    EXPECT_EQ(ring.read(2), (std::vector<float>{1, 2}));
    // One sample is still unread, so two of the three slots are free and the 8 is refused.
    EXPECT_EQ(ring.write(Samples{6, 7, 8}), 2); // wraps around the end
    EXPECT_EQ(ring.count(), 3);
    EXPECT_EQ(ring.read(10), (std::vector<float>{3, 6, 7}));
    EXPECT_TRUE(ring.read(0).empty());
    EXPECT_TRUE(ring.read(-1).empty());
    ring.write(Samples{9});
    ring.clear();
    EXPECT_EQ(ring.count(), 0);

    // With one slot kept unused, a capacity of 1 holds nothing, just like zero or a negative one.
    for (int64_t capacity : {0, 1, -3}) {
        SCOPED_TRACE(capacity);
        AudioRingBuffer empty(capacity);
        EXPECT_EQ(empty.write(Samples{1, 2}), 0);
        EXPECT_TRUE(empty.read(5).empty());
    }
}

TEST(AudioRingBufferTest, WriterAndReaderThreadsKeepOrder) {
    AudioRingBuffer ring(64);
    constexpr int total = 20000;
    std::thread writer([&] {
        int next = 0;
        while (next < total) {
            std::vector<float> chunk;
            for (int i = next; i < std::min(total, next + 7); ++i)
                chunk.push_back(float(i));
            // Advances only by what the ring accepted, so samples refused when it is full are
            // offered again in the next chunk.
            next += int(ring.write(chunk));
        }
    });
    std::vector<float> received;
    while (received.size() < size_t(total)) {
        auto part = ring.read(5);
        received.insert(received.end(), part.begin(), part.end());
    }
    writer.join();
    for (int i = 0; i < total; ++i)
        ASSERT_EQ(received[size_t(i)], float(i));
}

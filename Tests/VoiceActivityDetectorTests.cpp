#include "VoiceActivityDetector.h"

#include "Fixtures/voice/RunSync.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <string>
#include <vector>

using namespace vopra;
using vopra::testing_voice::runSync;

namespace {

using Config = VoiceActivityDetector::Config;

std::vector<float> sine(size_t count, double frequency, double rate, float amplitude) {
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) {
        // A small phase offset keeps samples off exact zeros, so every crossing is counted once.
        samples[i] = amplitude * float(std::sin(2.0 * std::numbers::pi * frequency * double(i) / rate + 0.1));
    }
    return samples;
}

class VoiceActivityDetectorTest : public ::testing::Test {
protected:
    std::vector<VoiceActivityResult> process(VoiceActivityDetector& vad, const std::vector<float>& samples) {
        return runSync(context, vad.process(samples));
    }
    VoiceActivityResult frame(VoiceActivityDetector& vad, const std::vector<float>& samples) {
        return runSync(context, vad.processFrame(samples));
    }

    asio::io_context context;
};

TEST_F(VoiceActivityDetectorTest, FramesWholeFramesAndKeepsTheRest) {
    struct Case {
        std::string name;
        std::vector<size_t> chunks;
        std::vector<size_t> expectedResults;
    };
    const std::vector<Case> cases = {
        {"511 then 1", {511, 1}, {0, 1}},
        {"1600 keeps 64", {1600, 447, 1}, {3, 0, 1}},
        {"exactly one frame", {512, 512}, {1, 1}},
        {"nothing", {0, 0}, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceActivityDetector vad(Config::standard, context.get_executor());
        EXPECT_EQ(vad.frameSize, 512);
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            EXPECT_EQ(process(vad, std::vector<float>(c.chunks[i], 0.0f)).size(), c.expectedResults[i])
                << "call " << i;
        }
    }
}

TEST_F(VoiceActivityDetectorTest, ScoresKnownFrames) {
    struct Case {
        std::string name;
        std::vector<float> frame;
        float probability;
        bool isSpeech;
    };
    // Silence: E = 0, Z = 0 (S_Z 0.04), flatness defaults to 0.5 (S_F 0.075).
    // A 1 kHz tone on an exact bin: S_E 1 (fresh noise floor), Z = 64/511 (S_Z ~0.170), F ~0 (S_F 0.3).
    // A DC offset of 0.011: S_E exactly 1 on a fresh floor, Z = 0 (0.04), F ~0 (0.3).
    const std::vector<Case> cases = {
        {"digital silence", std::vector<float>(512, 0.0f), 0.115f, false},
        {"1 kHz tone", sine(512, 1000.0, 16000.0, 0.5f),
         0.5f + (1.0f - 2.0f * (0.2f - 64.0f / 511.0f)) * 0.2f + 0.3f, true},
        {"small DC", std::vector<float>(512, 0.011f), 0.84f, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceActivityDetector vad(Config::standard, context.get_executor());
        const auto result = frame(vad, c.frame);
        EXPECT_NEAR(result.probability, c.probability, 1e-3);
        EXPECT_EQ(result.isSpeech, c.isSpeech);
        EXPECT_NEAR(
            result.timestamp,
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(), 60.0);
    }
}

// The score of a loud frame on a fresh detector (S_E = 1), with flatness from a plain DFT in double over
// the largest power-of-two prefix, bins 0 ... n/2 - 1.
float referenceProbability(const std::vector<float>& x) {
    const size_t n = x.size();
    size_t crossings = 0;
    for (size_t i = 0; i + 1 < n; ++i)
        crossings += (x[i] >= 0) != (x[i + 1] >= 0);
    const double zcr = double(crossings) / double(n - 1);
    const size_t size = std::bit_floor(n);
    double logSum = 0, sum = 0;
    for (size_t j = 0; j < n / 2; ++j) {
        std::complex<double> bin = 0;
        for (size_t t = 0; t < size; ++t)
            bin += double(x[t]) * std::polar(1.0, -2.0 * std::numbers::pi * double(j * t) / double(size));
        const double magnitude = std::max(1e-10, std::abs(bin));
        logSum += std::log(magnitude);
        sum += magnitude;
    }
    const double flatness = std::exp(logSum / double(n / 2)) / (sum / double(n / 2));
    const double zcrScore = (zcr < 0.05 || zcr > 0.5) ? 0.04 : (1 - 2 * std::abs(zcr - 0.2)) * 0.2;
    return float(0.5 + zcrScore + std::max(0.0, 1 - 1.5 * flatness) * 0.3);
}

TEST_F(VoiceActivityDetectorTest, FlatnessAgreesWithADirectTransform) {
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    // 512: one whole transform; 600: a 512-point transform read past its middle; 100: a 64-point one.
    for (size_t n : {512, 600, 100}) {
        // Noise alone is flat (its score clamps to 0); a tone over weak noise lands inside the score's range.
        for (float tone : {0.0f, 0.5f}) {
            SCOPED_TRACE(std::to_string(n) + " samples, tone " + std::to_string(tone));
            auto x = sine(n, 700.0, 16000.0, tone);
            for (float& v : x)
                v += noise(random);
            VoiceActivityDetector vad(Config::standard, context.get_executor());
            EXPECT_NEAR(frame(vad, x).probability, referenceProbability(x), 2e-4);
        }
    }
}

TEST_F(VoiceActivityDetectorTest, NoiseFloorHoldsForNineFramesThenFollowsTheTenthPercentile) {
    VoiceActivityDetector vad(Config::aggressive, context.get_executor());
    const std::vector<float> steady(512, 0.011f);
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(frame(vad, steady).probability, 0.84f, 1e-3); // S_E = (0.011 / 0.001 - 1) / 10 = 1
    }
    // Tenth frame: floor = 0.011 * 1.5 + 0.001, above the energy, so S_E = 0; the hangover still holds.
    const auto tenth = frame(vad, steady);
    EXPECT_NEAR(tenth.probability, 0.34f, 1e-3);
    EXPECT_TRUE(tenth.isSpeech);

    // Reset forgets the floor: the same frame scores as on a new detector.
    runSync(context, vad.reset());
    EXPECT_NEAR(frame(vad, steady).probability, 0.84f, 1e-3);
}

TEST_F(VoiceActivityDetectorTest, HangoverHoldsSpeechForTheConfiguredFrames) {
    const std::vector<float> silence(512, 0.0f);
    for (const auto& config : {Config::standard, Config::sensitive, Config::aggressive}) {
        SCOPED_TRACE(config.hangoverFrames);
        VoiceActivityDetector vad(config, context.get_executor());
        ASSERT_TRUE(frame(vad, sine(512, 1000.0, 16000.0, 0.5f)).isSpeech);
        for (int64_t i = 0; i < config.hangoverFrames; ++i)
            EXPECT_TRUE(frame(vad, silence).isSpeech) << "held frame " << i;
        EXPECT_FALSE(frame(vad, silence).isSpeech);
        // A new speech frame restarts the hold.
        EXPECT_TRUE(frame(vad, sine(512, 1000.0, 16000.0, 0.5f)).isSpeech);
        EXPECT_TRUE(frame(vad, silence).isSpeech);
    }
}

TEST_F(VoiceActivityDetectorTest, ResetDropsBufferedSamples) {
    VoiceActivityDetector vad(Config::standard, context.get_executor());
    EXPECT_TRUE(process(vad, std::vector<float>(500, 0.0f)).empty());
    runSync(context, vad.reset());
    EXPECT_TRUE(process(vad, std::vector<float>(12, 0.0f)).empty());
    EXPECT_EQ(process(vad, std::vector<float>(500, 0.0f)).size(), 1u);
}

TEST_F(VoiceActivityDetectorTest, RejectsConfigurationsWithoutAWholeSamplePerFrame) {
    for (double rate : {0.0, 10.0, std::nan(""), double(INFINITY)}) {
        SCOPED_TRACE(rate);
        Config config = Config::standard;
        config.sampleRate = rate;
        EXPECT_THROW(VoiceActivityDetector(config, context.get_executor()), AudioError);
    }
}

TEST_F(VoiceActivityDetectorTest, OddFrameLengthsAndNonFiniteSamplesStayInRange) {
    VoiceActivityDetector vad(Config::standard, context.get_executor());
    for (size_t n : {0, 1, 2, 3, 1000}) {
        SCOPED_TRACE(n);
        const auto result = frame(vad, sine(n, 440.0, 16000.0, 0.3f));
        EXPECT_GE(result.probability, 0.04f);
        EXPECT_LE(result.probability, 1.0f);
    }
    std::vector<float> broken(512, 0.1f);
    broken[7] = NAN;
    for (int i = 0; i < 12; ++i)
        EXPECT_FALSE(std::isnan(frame(vad, broken).probability));
}

// MARK: - Extended detector

TEST_F(VoiceActivityDetectorTest, ExtendedDetectorBoostsOnlyWhereAPitchIsFoundAndHeld) {
    struct Case {
        double rate;
        int firstBoostedBuffer; // -1: never
    };
    // At 8 kHz the lags 16 ... 99 cover a 250 Hz tone (lag 32), and the fifth estimate allows a yes;
    // at 16 kHz and above the lag range does not fit the window, so nothing is boosted.
    for (auto [rate, firstBoosted] : {Case{8000.0, 4}, Case{16000.0, -1}, Case{48000.0, -1}}) {
        SCOPED_TRACE(rate);
        ExtendedVoiceActivityDetector extended(Config::standard, context.get_executor());
        VoiceActivityDetector base(Config::standard, context.get_executor());
        const auto buffer = sine(512, 250.0 * rate / 8000.0, rate, 0.2f);
        for (int i = 0; i < 16; ++i) {
            SCOPED_TRACE(i);
            const auto expected = process(base, buffer);
            const auto actual = runSync(context, extended.process(buffer, rate));
            ASSERT_EQ(actual.size(), 1u);
            ASSERT_EQ(expected.size(), 1u);
            const bool boosted = firstBoosted >= 0 && i >= firstBoosted && expected[0].probability > 0.3f;
            const float probability =
                boosted ? std::min(expected[0].probability * 1.2f, 1.0f) : expected[0].probability;
            EXPECT_FLOAT_EQ(actual[0].probability, probability);
            EXPECT_EQ(actual[0].isSpeech, expected[0].isSpeech || (boosted && probability > 0.5f));
        }
    }
}

TEST_F(VoiceActivityDetectorTest, ExtendedResetForgetsPitchHistory) {
    ExtendedVoiceActivityDetector extended(Config::standard, context.get_executor());
    VoiceActivityDetector base(Config::standard, context.get_executor());
    const auto buffer = sine(512, 250.0, 8000.0, 0.2f);
    for (int i = 0; i < 6; ++i)
        runSync(context, extended.process(buffer, 8000.0));
    runSync(context, extended.reset());
    // Four estimates after the reset are not enough for a yes: the results equal a fresh base detector's.
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FLOAT_EQ(runSync(context, extended.process(buffer, 8000.0))[0].probability,
                        process(base, buffer)[0].probability);
    }
}

} // namespace

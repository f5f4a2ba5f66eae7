/*
 * Checks gain control, limiting and normalising against values worked out by hand from each
 * formula. The gain control's operations are coroutines, which the fixture runs to completion one
 * at a time on its own context, so each buffer is finished before the gain is read. A new gain
 * control holds its gain at 1 until it is unfrozen or, with gating on, until speech is detected;
 * tests of the adaptation therefore switch gating off and unfreeze first. The limiter and
 * normaliser tests need no context and call plain functions.
 */
#include "AutomaticGainControl.h"

#include "Fixtures/voice/RunSync.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

using namespace vopra;
using vopra::testing_voice::runSync;

namespace {

using Config = AutomaticGainControl::Config;

// Takes a copy, so the shared preset stays as it is.
Config ungated(Config config) {
    config.useVADGating = false;
    return config;
}

// n samples whose RMS and peak are as given: one sample at the peak, the rest at a level that makes up the
// RMS.
std::vector<float> buffer(size_t n, float rms, float peak) {
    // Solves n * rms² = peak² + (n - 1) * rest². For 160 samples, RMS 0.015 and peak 0.05: (0.036
    // - 0.0025) / 159, whose root is about 0.0145. It needs n above 1 and peak² no greater than n
    // * rms², or the root has no real value; rest must also stay below the peak for that peak to
    // be the true one.
    const float rest = std::sqrt((float(n) * rms * rms - peak * peak) / float(n - 1));
    std::vector<float> samples(n, rest);
    samples[0] = peak;
    return samples;
}

// A 1 kHz sine at 16 kHz, 16 samples to a period. The 0.1 phase offset keeps samples off the zero
// crossings, and the phase starts anew in each call.
std::vector<float> tone(size_t n, float amplitude) {
    std::vector<float> samples(n);
    for (size_t i = 0; i < n; ++i)
        samples[i] = amplitude * float(std::sin(2.0 * std::numbers::pi * 1000.0 * double(i) / 16000.0 + 0.1));
    return samples;
}

class AutomaticGainControlTest : public ::testing::Test {
protected:
    std::vector<float> processed(AutomaticGainControl& agc, std::vector<float> samples) {
        return runSync(context, agc.processed(std::move(samples)));
    }
    float gain(AutomaticGainControl& agc) { return runSync(context, agc.gain()); }
    void unfreeze(AutomaticGainControl& agc) { runSync(context, agc.freezeGain(false)); }

    // Each test creates its gain control in its own body, so that object is gone before this
    // context, whose executor it was given, is destroyed.
    asio::io_context context;
};

TEST_F(AutomaticGainControlTest, FrozenGainOnlySaturatesLoudSamples) {
    AutomaticGainControl agc(ungated(Config::standard), 16000.0f, context.get_executor());
    // 0.79 passes unchanged while -0.8 is already bent, which places the start of saturation at a
    // magnitude of exactly 0.8.
    const std::vector<float> input = {0.9f, 0.79f, -0.85f, 1.5f, -0.8f, 0.0f, -0.3f};
    const std::vector<float> expected = {
        std::tanh(0.9f), 0.79f, std::tanh(-0.85f), std::tanh(1.5f), std::tanh(-0.8f), 0.0f, -0.3f};
    EXPECT_EQ(processed(agc, input), expected);
    EXPECT_NEAR(expected[0], 0.7163f, 1e-4);
    EXPECT_EQ(gain(agc), 1.0f);
}

TEST_F(AutomaticGainControlTest, AdaptsOncePerBufferTowardsTheTarget) {
    struct Case {
        std::string name;
        float rms;
        float peak;
        float expectedGain;
    };
    // The RMS values imply a target of 0.03: 0.03 / 0.015 = 2 and 0.03 / 0.06 = 0.5. The pull-back
    // figures fit desired * (1 - 0.01 * |desired - 1|), so 4 becomes 4 * 0.97 = 3.88. A buffer of
    // 160 samples lasts 10 ms, hence exponents of 0.5 for a 20 ms attack and 0.2 for a 50 ms
    // release.
    const std::vector<Case> cases = {
        // desired 2.0, pulled back to 1.98, attack: alpha = 1 - e^-0.5.
        {"quiet buffer, gain rises", 0.015f, 0.05f, 1.0f + 0.98f * (1.0f - std::exp(-0.5f))},
        // desired 0.5, pulled back to 0.4975, release: alpha = 1 - e^-0.2.
        {"loud buffer, gain falls", 0.06f, 0.1f, 1.0f - 0.5025f * (1.0f - std::exp(-0.2f))},
        // desired 30 clamped to 4, pulled back to 3.88, attack.
        {"maximum gain", 0.001f, 0.002f, 1.0f + 2.88f * (1.0f - std::exp(-0.5f))},
        {"near silence keeps the gain", 0.0001f, 0.0002f, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object for each row, because the expected gains all start from 1.
        AutomaticGainControl agc(ungated(Config::standard), 16000.0f, context.get_executor());
        unfreeze(agc);
        const auto input = buffer(160, c.rms, c.peak);
        const auto output = processed(agc, input);
        EXPECT_NEAR(gain(agc), c.expectedGain, 1e-4);
        // The gain found from a buffer is applied to that same buffer, evenly over all its
        // samples. The peaks stay low enough that saturation does not blur the comparison.
        for (size_t i = 0; i < input.size(); ++i)
            ASSERT_FLOAT_EQ(output[i], input[i] * gain(agc)) << i;
    }
    EXPECT_NEAR(1.0f + 0.98f * (1.0f - std::exp(-0.5f)), 1.3856f, 1e-4);
}

TEST_F(AutomaticGainControlTest, HeldPeakLimitsTheGainForTenBuffers) {
    // Instant smoothing and no pull-back, so each buffer's gain is exactly 0.95 / effective peak.
    Config config{1.0f, 100.0f, 0.1f, 1e-6f, 1e-6f, 0.0f, false};
    AutomaticGainControl agc(config, 16000.0f, context.get_executor());
    unfreeze(agc);
    processed(agc, buffer(160, 0.2f, 0.5f));
    // 0.95 / 0.5 = 1.9.
    EXPECT_NEAR(gain(agc), 1.9f, 1e-5);
    // The earlier peak of 0.5 still sets the limit here, though these buffers peak at only 0.1.
    for (int i = 1; i <= 10; ++i) {
        processed(agc, buffer(160, 0.05f, 0.1f));
        EXPECT_NEAR(gain(agc), 1.9f, 1e-5) << "quieter buffer " << i;
    }
    // The eleventh quieter buffer no longer sees the held peak, so the limit becomes 0.95 / 0.1 =
    // 9.5.
    processed(agc, buffer(160, 0.05f, 0.1f));
    EXPECT_NEAR(gain(agc), 9.5f, 1e-4);
}

TEST_F(AutomaticGainControlTest, GateOpensOnSpeechAndClosesAfterIt) {
    // Gating stays on and nothing unfreezes the gain by hand: the detector's verdict alone must do
    // it.
    AutomaticGainControl agc(Config::standard, 16000.0f, context.get_executor());
    // Under one detector frame: no verdict yet, so the gain stays put.
    processed(agc, tone(500, 0.02f));
    EXPECT_EQ(gain(agc), 1.0f);
    // The frame completes with a loud tone: speech, the gate opens and the gain adapts.
    processed(agc, tone(300, 0.02f));
    const float opened = gain(agc);
    EXPECT_GT(opened, 1.0f);
    // Silence beyond the hangover (5 frames of 512) closes it again; the gain is then held.
    for (int i = 0; i < 8; ++i)
        processed(agc, std::vector<float>(512, 0.0f));
    const float closed = gain(agc);
    // Sound that is too faint to count as speech must not move the held gain; the silent buffer
    // after it completes any started frame.
    processed(agc, tone(512, 0.001f));
    processed(agc, std::vector<float>(512, 0.0f));
    EXPECT_EQ(gain(agc), closed);

    runSync(context, agc.reset());
    EXPECT_EQ(gain(agc), 1.0f);
}

TEST_F(AutomaticGainControlTest, SampleRateSetsTheSmoothingStep) {
    AutomaticGainControl agc(ungated(Config::standard), 16000.0f, context.get_executor());
    // The later rate must replace the one given to the constructor, otherwise the step would be
    // that of 10 ms.
    runSync(context, agc.setSampleRate(8000.0f));
    unfreeze(agc);
    processed(agc, buffer(160, 0.015f, 0.05f));
    // 160 samples at 8 kHz are 20 ms: alpha = 1 - e^-1.
    EXPECT_NEAR(gain(agc), 1.0f + 0.98f * (1.0f - std::exp(-1.0f)), 1e-4);
}

// MARK: - Limiter and normaliser

TEST(AudioLimiterTest, CurvesMatchTheirDefinitions) {
    using Mode = AudioLimiter::Mode;
    struct Case {
        Mode mode;
        float threshold;
        float input;
        float expected;
    };
    // Soft mode adds e / (1 + e) for an excess e over the threshold: 1.5 is 1 over 0.5 and gives
    // 0.5 + 1/2 = 1, and the output can never pass threshold + 1. The tanh mode scales by the
    // threshold and starts at 0.8 of it: with 0.5 that is 0.4, so 0.39 is kept and 0.45 becomes
    // 0.5 * tanh(0.9).
    const std::vector<Case> cases = {
        {Mode::hard, 0.5f, 0.7f, 0.5f},
        {Mode::hard, 0.5f, -0.7f, -0.5f},
        {Mode::hard, 0.5f, 0.3f, 0.3f},
        {Mode::soft, 0.5f, 1.5f, 1.0f},
        {Mode::soft, 0.5f, -1.5f, -1.0f},
        {Mode::soft, 0.5f, 0.5f, 0.5f},
        {Mode::soft, 0.5f, 1000.5f, 0.5f + 1000.0f / 1001.0f},
        {Mode::tanh, 1.0f, 0.79f, 0.79f},
        {Mode::tanh, 1.0f, 0.8f, std::tanh(0.8f)},
        {Mode::tanh, 1.0f, -0.9f, std::tanh(-0.9f)},
        {Mode::tanh, 0.5f, 0.45f, 0.5f * std::tanh(0.9f)},
        {Mode::tanh, 0.5f, 0.39f, 0.39f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.mode)) + " T=" + std::to_string(c.threshold) +
                     " x=" + std::to_string(c.input));
        AudioLimiter limiter{c.threshold, c.mode};
        EXPECT_FLOAT_EQ(limiter.limit(c.input), c.expected);
        std::vector<float> samples = {c.input, c.input};
        limiter.process(samples);
        // Compared exactly: the in-place form must give the same bits as the single-sample form.
        EXPECT_EQ(samples, (std::vector<float>{limiter.limit(c.input), limiter.limit(c.input)}));
    }
    EXPECT_NEAR(std::tanh(0.8f), 0.6640f, 1e-4);
}

TEST(AudioNormalizerTest, AppliesOneGainToTheWholeBuffer) {
    using Mode = AudioNormalizer::Mode;
    struct Case {
        std::string name;
        Mode mode;
        std::vector<float> input;
        float expectedGain; // 1 with an unchanged input
    };
    // The peak cap is 0.95 / peak. For {0.9, 0.1} the RMS is about 0.640, so a target of 0.8 asks
    // for 1.25 but gets 0.95 / 0.9 = 1.056. For the last row 20.691 dB would be a factor of about
    // 10.8, cut to 0.95 / 0.1 = 9.5. Silent and nearly silent inputs keep a gain of 1 rather than
    // being divided by almost nothing.
    const std::vector<Case> cases = {
        {"peak", Mode::peak(0.5f), {0.25f, -0.1f}, 2.0f},
        {"peak of silence", Mode::peak(0.5f), {0.0f, 0.0f, 0.0f}, 1.0f},
        {"rms", Mode::rms(0.2f), {0.1f, -0.1f}, 2.0f},
        {"rms capped by the peak", Mode::rms(0.8f), {0.9f, 0.1f}, 0.95f / 0.9f},
        {"rms of near silence", Mode::rms(0.5f), {0.0001f, -0.0001f}, 1.0f},
        // L = 20 log10(0.1) - 0.691 = -20.691; the target is 6 dB above it.
        {"lufs", Mode::lufs(-14.691f), {0.1f, -0.1f}, std::pow(10.0f, 6.0f / 20.0f)},
        {"lufs capped by the peak", Mode::lufs(0.0f), {0.1f, -0.1f}, 9.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto output = AudioNormalizer{c.mode}.normalize(c.input);
        ASSERT_EQ(output.size(), c.input.size());
        for (size_t i = 0; i < output.size(); ++i)
            EXPECT_NEAR(output[i], c.input[i] * c.expectedGain, 1e-5) << i;
    }
    // No samples means no mean to take; the result is simply empty.
    EXPECT_TRUE(AudioNormalizer{Mode::lufs(-23.0f)}.normalize({}).empty());
}

} // namespace

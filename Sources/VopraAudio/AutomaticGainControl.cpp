#include "AutomaticGainControl.h"

#include "AudioProcessor.h"

#include <algorithm>
#include <cmath>

namespace vopra {

namespace {

// max |x| in eight independent lanes, which the compiler turns into vector code.
float peakMagnitude(std::span<const float> samples) {
    const float* x = samples.data();
    const size_t n = samples.size();
    float lanes[8] = {};
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (size_t lane = 0; lane < 8; ++lane)
            lanes[lane] = std::max(lanes[lane], std::abs(x[i + lane]));
    }
    float peak = 0.0f;
    for (; i < n; ++i)
        peak = std::max(peak, std::abs(x[i]));
    for (float lane : lanes)
        peak = std::max(peak, lane);
    return peak;
}

} // namespace

const AutomaticGainControl::Config AutomaticGainControl::Config::standard{0.03f, 4.0f,  0.1f, 0.02f,
                                                                          0.05f, 0.01f, true};
const AutomaticGainControl::Config AutomaticGainControl::Config::aggressive{0.05f, 8.0f,  0.1f, 0.005f,
                                                                            0.03f, 0.01f, true};
const AutomaticGainControl::Config AutomaticGainControl::Config::gentle{0.02f, 5.0f,   0.2f, 0.02f,
                                                                        0.1f,  0.001f, true};

AutomaticGainControl::Core::Core(Config config, float sampleRate) : config(config), sampleRate(sampleRate) {
    // The gate always listens with the aggressive preset, whatever rate this control runs at.
    if (config.useVADGating) {
        vad = std::make_unique<VoiceActivityDetector::Core>(VoiceActivityDetector::Config::aggressive);
        gateResults.reserve(8);
    }
}

void AutomaticGainControl::Core::process(std::span<float> samples) {
    if (samples.empty()) return;
    if (vad) {
        gateResults.clear();
        // The detector hears the samples before the gain is applied, so its verdict does not
        // depend on this control's own output.
        vad->process(samples, gateResults);
        // The newest result decides. A buffer that yields none keeps the previous state, and
        // without a detector only freezeGain and reset change it.
        if (!gateResults.empty()) isFrozen = !gateResults.back().isSpeech;
    }
    // Runs while frozen too, so the hold keeps counting down when there is no speech.
    const float peak = heldPeak(peakMagnitude(samples));
    if (!isFrozen) adapt(std::sqrt(sumOfSquares(samples) / float(samples.size())), peak, samples.size());

    const float gain = currentGain;
    for (float& x : samples) {
        x *= gain;
        if (std::abs(x) >= kSaturationOnset) x = std::tanh(x);
    }
}

void AutomaticGainControl::Core::reset() {
    currentGain = 1.0f;
    isFrozen = true;
    peakHoldValue = 0.0f;
    peakHoldCounter = 0;
}

AutomaticGainControl::AutomaticGainControl(Config config, float sampleRate)
    : AutomaticGainControl(config, sampleRate, sharedPool().get_executor()) {}

AutomaticGainControl::AutomaticGainControl(Config config, float sampleRate, const Executor& executor)
    : config(config), strand(makeStrand(executor)), core(config, sampleRate) {}

asio::awaitable<void> AutomaticGainControl::process(std::vector<float>& samples) {
    // A coroutine lambda reads its captures from the closure object, so body must be a named local
    // that outlives the co_await. samples is captured by reference and must also live until the
    // await ends.
    auto body = [this, &samples]() -> asio::awaitable<void> {
        core.process(samples);
        co_return;
    };
    co_await runOn(strand, body);
}

asio::awaitable<std::vector<float>> AutomaticGainControl::processed(std::vector<float> samples) {
    co_await process(samples);
    co_return samples;
}

asio::awaitable<void> AutomaticGainControl::freezeGain(bool frozen) {
    auto body = [this, frozen]() -> asio::awaitable<void> {
        core.freezeGain(frozen);
        co_return;
    };
    co_await runOn(strand, body);
}

asio::awaitable<float> AutomaticGainControl::gain() {
    auto body = [this]() -> asio::awaitable<float> { co_return core.gain(); };
    co_return co_await runOn(strand, body);
}

asio::awaitable<void> AutomaticGainControl::reset() {
    auto body = [this]() -> asio::awaitable<void> {
        core.reset();
        co_return;
    };
    co_await runOn(strand, body);
}

asio::awaitable<void> AutomaticGainControl::setSampleRate(float rate) {
    auto body = [this, rate]() -> asio::awaitable<void> {
        core.setSampleRate(rate);
        co_return;
    };
    co_await runOn(strand, body);
}

// A peak is held for a few buffers so that the gain does not climb back the moment a loud burst ends.
float AutomaticGainControl::Core::heldPeak(float peak) {
    // After a peak of 0.9, ten buffers at 0.2 still report 0.9 and the eleventh reports 0.2. An
    // equal peak does not restart the count.
    if (peak > peakHoldValue) {
        peakHoldValue = peak;
        peakHoldCounter = kPeakHoldTime;
        return peak;
    }
    if (peakHoldCounter > 0) {
        peakHoldCounter -= 1;
        return peakHoldValue;
    }
    peakHoldValue = peak;
    return peak;
}

void AutomaticGainControl::Core::adapt(float rms, float peak, size_t count) {
    const float current = currentGain;
    // Near silence the current gain stays the goal, as the division would ask for a huge one. With
    // the standard preset, an RMS of 0.01 asks for 0.03 / 0.01 = 3.
    float desired = rms > 0.0001f ? config.targetRMS / rms : current;
    if (peak * desired > kPeakCeiling) desired = kPeakCeiling / std::max(0.001f, peak);
    desired = std::min(config.maxGain, std::max(config.minGain, desired));
    // Gains far from unity colour the signal; pull them back a little.
    desired = desired * (1.0f - std::abs(desired - 1.0f) * config.distortionFactor);
    const float timeConstant = desired > current ? config.attackTime : config.releaseTime;
    // Tied to the buffer's duration, so the speed does not depend on the buffer size. 480 samples
    // at 48000 with an attack of 0.02 give 1 - exp(-0.5), about 0.39, so a gain of 1.0 heading for
    // 2.94 reaches about 1.76.
    const float alpha = 1.0f - std::exp(-(float(count) / sampleRate) / timeConstant);
    currentGain = current + (desired - current) * alpha;
}

// MARK: - AudioLimiter

float AudioLimiter::limit(float x) const {
    const float magnitude = std::abs(x);
    switch (mode) {
    case Mode::hard:
        return std::clamp(x, -threshold, threshold);
    case Mode::soft: {
        if (magnitude <= threshold) return x;
        const float over = magnitude - threshold;
        // With a threshold of 0.5, an input of 1.0 becomes 0.5 + 0.5 / 1.5, about 0.83. At the
        // threshold itself over is 0, so the curve joins without a jump.
        const float limited = threshold + over / (over + 1.0f);
        return x >= 0.0f ? limited : -limited;
    }
    case Mode::tanh:
        if (magnitude < 0.8f * threshold) return x;
        return threshold * std::tanh(x / threshold);
    }
    return x;
}

void AudioLimiter::process(std::vector<float>& samples) const {
    for (float& x : samples)
        x = limit(x);
}

// MARK: - AudioNormalizer

std::vector<float> AudioNormalizer::normalize(std::vector<float> samples) const {
    if (samples.empty()) return samples;
    const float peak = AudioProcessor::calculatePeak(samples);
    const float rms = AudioProcessor::calculateRMS(samples);
    const float peakLimitedGain = 0.95f / std::max(0.001f, peak);
    float gain = 1.0f; // every mode sets it; unity if one did not
    switch (mode.kind) {
    case Mode::Kind::peak:
        if (!(peak > 0.0001f)) return samples;
        gain = mode.target / peak;
        break;
    case Mode::Kind::rms:
        if (!(rms > 0.0001f)) return samples;
        gain = std::min(mode.target / rms, peakLimitedGain);
        break;
    case Mode::Kind::lufs: {
        // A plain RMS level with the usual offset: no frequency weighting, no gating.
        const float loudness = rms > 0.0f ? 20.0f * std::log10(rms) - 0.691f : -100.0f;
        gain = std::min(std::pow(10.0f, (mode.target - loudness) / 20.0f), peakLimitedGain);
        break;
    }
    }
    for (float& x : samples)
        x *= gain;
    return samples;
}

} // namespace vopra

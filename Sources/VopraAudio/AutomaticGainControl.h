#pragma once
// Gain control and its stateless relatives.
//
// `AutomaticGainControl` levels the microphone towards a target RMS: once per buffer it moves its gain
// towards the gain that would reach the target (quickly up, slower down), keeps the held peak at or below
// 0.95 after gain, adapts only while its own voice detector hears speech, and softly saturates every sample
// that ends up at 0.8 or louder. An actor: its state is touched only on its own strand, by a `Core` that
// does the work synchronously.
//
// `AudioLimiter` (per-sample limiting with three curves) and `AudioNormalizer` (one gain for a whole
// buffer, to a peak, RMS or loudness target) are plain values.

// The detector's header brings the actor toolkit, after the standard headers Asio's configuration reads.
#include "VoiceActivityDetector.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vopra {

class AutomaticGainControl {
public:
    struct Config {
        float targetRMS = 0.03f;
        float maxGain = 4.0f;
        float minGain = 0.1f;
        float attackTime = 0.02f;  // seconds, while the gain rises
        float releaseTime = 0.05f; // seconds, while the gain falls or holds
        float distortionFactor = 0.01f;
        bool useVADGating = true;

        static const Config standard;
        static const Config aggressive;
        static const Config gentle;

        friend bool operator==(const Config&, const Config&) = default;
    };

    static constexpr int64_t kPeakHoldTime = 10; // buffers
    static constexpr float kPeakCeiling = 0.95f;
    static constexpr float kSaturationOnset = 0.8f;

    // The gain control itself, with no executor: its owner serialises the calls. It allocates nothing
    // per buffer once its gate has seen a few, so a pipeline already on its strand calls it directly.
    class Core {
    public:
        Core(Config config, float sampleRate);

        // Adapts the gain to this buffer, then applies it in place.
        void process(std::span<float> samples);
        void freezeGain(bool frozen) { isFrozen = frozen; }
        float gain() const { return currentGain; }
        // Back to gain 1.0, frozen, no held peak; the gating detector keeps its history.
        void reset();
        void setSampleRate(float rate) { sampleRate = rate; }

        const Config config;

    private:
        float heldPeak(float peak);
        void adapt(float rms, float peak, size_t count);

        float currentGain = 1.0f;
        float sampleRate;
        bool isFrozen = true;
        float peakHoldValue = 0.0f;
        int64_t peakHoldCounter = 0;
        std::unique_ptr<VoiceActivityDetector::Core> vad; // present exactly when gating
        std::vector<VoiceActivityResult> gateResults;     // reused from buffer to buffer
    };

    AutomaticGainControl(Config config, float sampleRate);
    AutomaticGainControl(Config config, float sampleRate, const Executor& executor);

    // Adapts the gain to this buffer, then applies it in place.
    asio::awaitable<void> process(std::vector<float>& samples);
    asio::awaitable<std::vector<float>> processed(std::vector<float> samples);
    asio::awaitable<void> freezeGain(bool frozen);
    asio::awaitable<float> gain();
    // Back to gain 1.0, frozen, no held peak; the gating detector keeps its history.
    asio::awaitable<void> reset();
    asio::awaitable<void> setSampleRate(float rate);

    const Config config;

private:
    Strand strand;
    Core core;
};

struct AudioLimiter {
    enum class Mode { hard, soft, tanh };

    float threshold = 1.0f;
    Mode mode = Mode::hard;

    void process(std::vector<float>& samples) const;
    float limit(float x) const;
};

struct AudioNormalizer {
    struct Mode {
        enum class Kind { peak, rms, lufs };
        Kind kind = Kind::peak;
        float target = 1.0f; // linear for peak and rms, dB for lufs

        static Mode peak(float target) { return {Kind::peak, target}; }
        static Mode rms(float target) { return {Kind::rms, target}; }
        static Mode lufs(float target) { return {Kind::lufs, target}; }
    };

    Mode mode;

    std::vector<float> normalize(std::vector<float> samples) const;
};

} // namespace vopra

#pragma once
// Voice activity detection. `VoiceActivityDetector` cuts a mono float signal into fixed frames and scores
// each one from its energy over an adaptive noise floor, its zero-crossing rate and its spectral flatness,
// holding a speech verdict for a few frames (hangover) so short pauses do not end it.
// `ExtendedVoiceActivityDetector` wraps one and boosts frames of buffers that carry a steady voice pitch.
//
// Threading: each detector is an actor; its state is touched only by coroutines on its own strand.

#include "AudioTypes.h"
#include "Concurrency.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vopra {

// Σ x², summed in eight lanes as a vector unit would; shared by the voice processors' hot paths.
float sumOfSquares(std::span<const float> samples);

class VoiceActivityDetector {
public:
    struct Config {
        float energyThreshold = 0.01f;          // carried, not consulted by the scoring
        float zcrThreshold = 0.3f;              // carried, not consulted by the scoring
        float spectralFlatnessThreshold = 0.5f; // carried, not consulted by the scoring
        int64_t hangoverFrames = 10;
        double frameDuration = 0.032; // seconds
        double sampleRate = 16000.0;  // Hz; sizes the frame only

        static const Config standard;
        static const Config sensitive;
        static const Config aggressive;

        friend bool operator==(const Config&, const Config&) = default;
    };

    // Throws AudioError::processingError when the configuration gives no whole sample per frame.
    explicit VoiceActivityDetector(Config config);
    VoiceActivityDetector(Config config, const Executor& executor);
    ~VoiceActivityDetector();
    VoiceActivityDetector(const VoiceActivityDetector&) = delete;
    VoiceActivityDetector& operator=(const VoiceActivityDetector&) = delete;

    // One result per complete frame, oldest first; leftovers wait for the next call.
    asio::awaitable<std::vector<VoiceActivityResult>> process(std::span<const float> samples);
    // Scores one frame of any length, updating the noise floor and hangover like a framed call.
    asio::awaitable<VoiceActivityResult> processFrame(std::span<const float> frame);
    asio::awaitable<void> reset();

    const Config config;
    const int64_t frameSize;

    static constexpr float kInitialNoiseFloor = 0.001f;
    static constexpr size_t kEnergyHistorySize = 100;

private:
    class SpectralFlatness;

    asio::awaitable<std::vector<VoiceActivityResult>> processOnStrand(std::span<const float> samples);
    asio::awaitable<VoiceActivityResult> processFrameOnStrand(std::span<const float> frame);
    asio::awaitable<void> resetOnStrand();
    std::vector<VoiceActivityResult> frameAndScore(std::span<const float> samples);
    VoiceActivityResult scoreFrame(std::span<const float> frame);
    void updateNoiseFloor(float energy);

    Strand strand;
    std::vector<float> frameBuffer;
    float noiseFloor = kInitialNoiseFloor;
    std::vector<float> recentEnergies;
    std::vector<float> sortedEnergies;
    int64_t hangoverCounter = 0;
    bool isSpeaking = false;
    std::unique_ptr<SpectralFlatness> flatness;
};

class ExtendedVoiceActivityDetector {
public:
    explicit ExtendedVoiceActivityDetector(VoiceActivityDetector::Config config);
    ExtendedVoiceActivityDetector(VoiceActivityDetector::Config config, const Executor& executor);

    // The base detector's results for `samples`, raised where the buffer shows a stable pitch.
    asio::awaitable<std::vector<VoiceActivityResult>> process(std::span<const float> samples, double sampleRate);
    asio::awaitable<void> reset();

    static constexpr size_t kPitchHistorySize = 20;
    static constexpr size_t kPitchWindow = 256;

private:
    asio::awaitable<std::vector<VoiceActivityResult>> processOnStrand(std::span<const float> samples,
                                                                      double sampleRate);
    asio::awaitable<void> resetOnStrand();
    bool detectPitch(std::span<const float> samples, double sampleRate);

    Strand strand;
    VoiceActivityDetector baseVAD;
    std::vector<float> pitchHistory;
};

} // namespace vopra

#pragma once
// Voice activity detection. `VoiceActivityDetector` cuts a mono float signal into fixed frames and scores
// each one from its energy over an adaptive noise floor, its zero-crossing rate and its spectral flatness,
// holding a speech verdict for a few frames (hangover) so short pauses do not end it.
// `ExtendedVoiceActivityDetector` wraps one and boosts frames of buffers that carry a steady voice pitch.
//
// Threading: each detector is an actor whose state is touched only on its own strand, over a `Core` that
// does the work synchronously for an owner that already serialises its calls.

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

    static constexpr float kInitialNoiseFloor = 0.001f;
    static constexpr size_t kEnergyHistorySize = 100;

    // The detector itself, with no executor: its owner serialises the calls. After the first frame of a
    // size it allocates nothing more (the caller owns the results vector), so a pipeline already on its
    // strand calls it directly.
    class Core {
    public:
        // Throws AudioError::processingError when the configuration gives no whole sample per frame.
        explicit Core(Config config);
        ~Core();
        Core(const Core&) = delete;
        Core& operator=(const Core&) = delete;

        // Appends one result per complete frame to `results`, oldest first; leftovers wait for the next call.
        void process(std::span<const float> samples, std::vector<VoiceActivityResult>& results);
        // Scores one frame of any length, updating the noise floor and hangover like a framed call.
        VoiceActivityResult processFrame(std::span<const float> frame);
        void reset();

        const Config config;
        const int64_t frameSize;

    private:
        class SpectralFlatness;

        void updateNoiseFloor(float energy);

        std::vector<float> frameBuffer;
        float noiseFloor = kInitialNoiseFloor;
        std::vector<float> recentEnergies;
        std::vector<float> sortedEnergies;
        int64_t hangoverCounter = 0;
        bool isSpeaking = false;
        std::unique_ptr<SpectralFlatness> flatness;
    };

    // Throws AudioError::processingError when the configuration gives no whole sample per frame.
    explicit VoiceActivityDetector(Config config);
    VoiceActivityDetector(Config config, const Executor& executor);
    VoiceActivityDetector(const VoiceActivityDetector&) = delete;
    VoiceActivityDetector& operator=(const VoiceActivityDetector&) = delete;

    // One result per complete frame, oldest first; leftovers wait for the next call.
    asio::awaitable<std::vector<VoiceActivityResult>> process(std::span<const float> samples);
    // Scores one frame of any length, updating the noise floor and hangover like a framed call.
    asio::awaitable<VoiceActivityResult> processFrame(std::span<const float> frame);
    asio::awaitable<void> reset();

    const Config config;
    const int64_t frameSize;

private:
    Strand strand;
    Core core;
};

class ExtendedVoiceActivityDetector {
public:
    // The base detector and the pitch boost with no executor; the owner serialises the calls.
    class Core {
    public:
        explicit Core(VoiceActivityDetector::Config config);

        // Appends the base detector's results for `samples` to `results`, raised where the buffer shows a
        // stable pitch; results already in the vector are left alone.
        void process(std::span<const float> samples, double sampleRate,
                     std::vector<VoiceActivityResult>& results);
        void reset();

    private:
        bool detectPitch(std::span<const float> samples, double sampleRate);

        VoiceActivityDetector::Core baseVAD;
        std::vector<float> pitchHistory;
    };

    explicit ExtendedVoiceActivityDetector(VoiceActivityDetector::Config config);
    ExtendedVoiceActivityDetector(VoiceActivityDetector::Config config, const Executor& executor);

    // The base detector's results for `samples`, raised where the buffer shows a stable pitch.
    asio::awaitable<std::vector<VoiceActivityResult>> process(std::span<const float> samples,
                                                              double sampleRate);
    asio::awaitable<void> reset();

    static constexpr size_t kPitchHistorySize = 20;
    static constexpr size_t kPitchWindow = 256;

private:
    Strand strand;
    Core core;
};

} // namespace vopra

#include "VoiceActivityDetector.h"

#include "WallClock.h"

#include <fftw3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <numbers>
#include <numeric>

namespace vopra {

const VoiceActivityDetector::Config VoiceActivityDetector::Config::standard{0.01f, 0.3f,  0.5f,
                                                                            10,    0.032, 16000.0};
const VoiceActivityDetector::Config VoiceActivityDetector::Config::sensitive{0.005f, 0.25f, 0.6f,
                                                                             15,     0.032, 16000.0};
const VoiceActivityDetector::Config VoiceActivityDetector::Config::aggressive{0.02f, 0.35f, 0.4f,
                                                                              5,     0.032, 16000.0};

namespace {

int64_t checkedFrameSize(const VoiceActivityDetector::Config& config) {
    const double samples = config.sampleRate * config.frameDuration;
    // Written as a negated range test so that NaN is rejected too. The upper bound keeps the size
    // within the `int` that FFTW's planner takes.
    if (!(samples >= 1.0 && samples <= double(std::numeric_limits<int32_t>::max()))) {
        throw AudioError::processingError("Voice activity frame must hold at least one sample");
    }
    // Fractions are dropped: 22050 Hz for 0.032 s is 705.6, giving 705 samples.
    return int64_t(samples);
}

float zeroCrossingRate(std::span<const float> x) {
    if (x.size() < 2) return 0.0f;
    size_t crossings = 0;
    for (size_t i = 0; i + 1 < x.size(); ++i)
        crossings += (x[i] >= 0.0f) != (x[i + 1] >= 0.0f);
    return float(crossings) / float(x.size() - 1);
}

// NaN sorts last, so a NaN energy can neither break the ordering nor become the noise floor early.
bool energyLess(float a, float b) {
    return a < b || (!std::isnan(a) && std::isnan(b));
}

// FFTW's planner is not thread-safe; every detector shares it.
std::mutex& plannerMutex() {
    static std::mutex mutex;
    return mutex;
}

} // namespace

float sumOfSquares(std::span<const float> samples) {
    const float* x = samples.data();
    const size_t n = samples.size();
    float lanes[8] = {};
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (size_t lane = 0; lane < 8; ++lane)
            lanes[lane] += x[i + lane] * x[i + lane];
    }
    float sum = 0.0f;
    for (; i < n; ++i)
        sum += x[i] * x[i];
    for (float lane : lanes)
        sum += lane;
    return sum;
}

// Spectral flatness through a forward FFT of the largest power of two that fits the frame. Plans are made
// once per size and kept; executing them on this object's own arrays is safe from the detector's strand.
class VoiceActivityDetector::Core::SpectralFlatness {
public:
    ~SpectralFlatness() {
        // Destroying a plan touches FFTW's shared planner state, so it needs the same lock as
        // creating one.
        std::lock_guard lock(plannerMutex());
        for (auto& [size, plan] : plans) {
            fftwf_destroy_plan(plan.plan);
            fftwf_free(plan.input);
            fftwf_free(plan.output);
        }
    }

    float measure(std::span<const float> frame) {
        const size_t n = frame.size();
        const size_t bins = n / 2;
        if (bins == 0) return 0.5f;
        const size_t fftSize = std::bit_floor(n);
        Plan* plan = planFor(fftSize);
        if (!plan) return 0.5f;
        std::copy_n(frame.begin(), fftSize, plan->input);
        fftwf_execute(plan->plan);

        // Bins past the middle of a real signal's spectrum mirror those below it.
        magnitudes.resize(bins);
        const size_t direct = std::min(bins, fftSize / 2 + 1);
        for (size_t j = 0; j < direct; ++j) {
            const float re = plan->output[j][0], im = plan->output[j][1];
            magnitudes[j] = std::max(1e-10f, std::sqrt(re * re + im * im));
        }
        for (size_t j = direct; j < bins; ++j)
            magnitudes[j] = magnitudes[fftSize - j];

        // Σ ln m without a logarithm per bin: magnitudes are multiplied in double (eight at a time, far
        // from its limits) and the running product is kept as mantissa and exponent.
        constexpr size_t kGroup = 8;
        double mantissa = 1.0;
        long exponent = 0;
        float sum = 0.0f;
        for (size_t j = 0; j < bins; j += kGroup) {
            double product = mantissa;
            for (size_t k = j; k < std::min(bins, j + kGroup); ++k) {
                product *= magnitudes[k];
                sum += magnitudes[k];
            }
            int e = 0;
            mantissa = std::frexp(product, &e);
            exponent += e;
        }
        const double logSum = std::log(mantissa) + double(exponent) * std::numbers::ln2;
        const float geometric = float(std::exp(logSum / double(bins)));
        const float arithmetic = sum / float(bins);
        return arithmetic > 1e-10f ? geometric / arithmetic : 0.5f;
    }

private:
    struct Plan {
        fftwf_plan plan = nullptr;
        float* input = nullptr;
        fftwf_complex* output = nullptr;
    };

    // The pointer stays valid as more sizes are added, since map nodes do not move. A failure is
    // not remembered, so the next frame of that size tries again.
    Plan* planFor(size_t size) {
        if (auto found = plans.find(size); found != plans.end()) return &found->second;
        std::lock_guard lock(plannerMutex());
        Plan plan;
        plan.input = fftwf_alloc_real(size);
        plan.output = fftwf_alloc_complex(size / 2 + 1);
        if (plan.input && plan.output) {
            plan.plan = fftwf_plan_dft_r2c_1d(int(size), plan.input, plan.output, FFTW_ESTIMATE);
        }
        if (!plan.plan) {
            fftwf_free(plan.input);
            fftwf_free(plan.output);
            return nullptr;
        }
        return &plans.emplace(size, plan).first->second;
    }

    std::map<size_t, Plan> plans;
    std::vector<float> magnitudes;
};

VoiceActivityDetector::Core::Core(Config config)
    : config(config), frameSize(checkedFrameSize(config)), flatness(std::make_unique<SpectralFlatness>()) {
    frameBuffer.reserve(size_t(frameSize));
    recentEnergies.reserve(kEnergyHistorySize + 1);
    sortedEnergies.reserve(kEnergyHistorySize + 1);
}

// Defined here because destroying `flatness` needs the complete `SpectralFlatness` type.
VoiceActivityDetector::Core::~Core() = default;

// Frames are scored straight from the input where they lie whole in it; only a leftover is copied.
void VoiceActivityDetector::Core::process(std::span<const float> samples,
                                          std::vector<VoiceActivityResult>& results) {
    const size_t size = size_t(frameSize);
    if (!frameBuffer.empty()) {
        const size_t missing = size - frameBuffer.size();
        const size_t taken = std::min(missing, samples.size());
        frameBuffer.insert(frameBuffer.end(), samples.begin(), samples.begin() + std::ptrdiff_t(taken));
        samples = samples.subspan(taken);
        if (frameBuffer.size() < size) return;
        results.push_back(processFrame(frameBuffer));
        frameBuffer.clear();
    }
    for (; samples.size() >= size; samples = samples.subspan(size))
        results.push_back(processFrame(samples.first(size)));
    frameBuffer.assign(samples.begin(), samples.end());
}

// Forgets everything learnt from the audio; the FFT plans stay, as they depend on size alone.
void VoiceActivityDetector::Core::reset() {
    frameBuffer.clear();
    recentEnergies.clear();
    sortedEnergies.clear();
    hangoverCounter = 0;
    isSpeaking = false;
    noiseFloor = kInitialNoiseFloor;
}

VoiceActivityDetector::VoiceActivityDetector(Config config)
    : VoiceActivityDetector(config, sharedPool().get_executor()) {}

VoiceActivityDetector::VoiceActivityDetector(Config config, const Executor& executor)
    : config(config), frameSize(checkedFrameSize(config)), strand(makeStrand(executor)), core(config) {}

asio::awaitable<std::vector<VoiceActivityResult>>
VoiceActivityDetector::process(std::span<const float> samples) {
    auto body = [this, samples]() -> asio::awaitable<std::vector<VoiceActivityResult>> {
        std::vector<VoiceActivityResult> results;
        core.process(samples, results);
        co_return results;
    };
    co_return co_await runOn(strand, body);
}

asio::awaitable<VoiceActivityResult> VoiceActivityDetector::processFrame(std::span<const float> frame) {
    auto body = [this, frame]() -> asio::awaitable<VoiceActivityResult> {
        co_return core.processFrame(frame);
    };
    co_return co_await runOn(strand, body);
}

asio::awaitable<void> VoiceActivityDetector::reset() {
    auto body = [this]() -> asio::awaitable<void> {
        core.reset();
        co_return;
    };
    co_await runOn(strand, body);
}

VoiceActivityResult VoiceActivityDetector::Core::processFrame(std::span<const float> frame) {
    // The time of scoring, not the position in the audio: frames scored in one call carry nearly
    // equal timestamps.
    const double timestamp = secondsSince1970();
    const float energy = std::sqrt(sumOfSquares(frame) / float(frame.size()));
    const float zcr = zeroCrossingRate(frame);
    const float flatnessValue = flatness->measure(frame);

    // Comes before scoring, so the frame is compared with a floor that already includes its own
    // energy.
    updateNoiseFloor(energy);

    // 0 at the noise floor, 1 from eleven times it. Energy 0.06 over a floor of 0.01 gives (6 - 1)
    // / 10 = 0.5.
    float energyScore = std::clamp((energy / std::max(0.001f, noiseFloor) - 1.0f) / 10.0f, 0.0f, 1.0f);
    if (std::isnan(energyScore)) energyScore = 0.0f;
    // Peaks at 0.2 for a rate of 0.2 and falls off to either side: 0.14 at 0.05 and 0.08 at 0.5.
    // Rates outside that band get a token 0.04.
    const float zcrScore = (zcr < 0.05f || zcr > 0.5f) ? 0.04f : (1.0f - 2.0f * std::abs(zcr - 0.2f)) * 0.2f;
    // Flatness of two thirds or more earns nothing; 0.2 earns 0.7 * 0.3 = 0.21.
    float flatnessScore = std::max(0.0f, 1.0f - 1.5f * flatnessValue) * 0.3f;
    if (std::isnan(flatnessScore)) flatnessScore = 0.0f;
    // The three parts can reach 0.5, 0.2 and 0.3. The examples of energy score 0.5, rate 0.2 and
    // flatness 0.2 sum to 0.25 + 0.2 + 0.21 = 0.66, which is speech.
    const float probability = 0.5f * energyScore + zcrScore + flatnessScore;

    bool verdict;
    if (probability > 0.5f) {
        isSpeaking = true;
        hangoverCounter = config.hangoverFrames;
        verdict = true;
    } else if (hangoverCounter > 0) {
        // Bridges short dips: with `hangoverFrames` at 10, ten quiet frames after the last loud
        // one still count as speech and the eleventh does not. The reported probability stays low
        // meanwhile.
        hangoverCounter -= 1;
        verdict = isSpeaking;
    } else {
        isSpeaking = false;
        verdict = false;
    }
    return VoiceActivityResult{verdict, probability, timestamp};
}

void VoiceActivityDetector::Core::updateNoiseFloor(float energy) {
    // `recentEnergies` keeps arrival order (to drop the oldest); `sortedEnergies` the same values in order.
    if (recentEnergies.size() >= kEnergyHistorySize) {
        const float oldest = recentEnergies.front();
        recentEnergies.erase(recentEnergies.begin());
        sortedEnergies.erase(
            std::lower_bound(sortedEnergies.begin(), sortedEnergies.end(), oldest, energyLess));
    }
    recentEnergies.push_back(energy);
    sortedEnergies.insert(std::upper_bound(sortedEnergies.begin(), sortedEnergies.end(), energy, energyLess),
                          energy);
    if (sortedEnergies.size() < 10) return;
    const auto index = size_t(float(sortedEnergies.size()) * 0.1f); // the 10th percentile
    noiseFloor = sortedEnergies[index] * 1.5f + 0.001f;
}

// MARK: - ExtendedVoiceActivityDetector

ExtendedVoiceActivityDetector::Core::Core(VoiceActivityDetector::Config config) : baseVAD(config) {
    pitchHistory.reserve(kPitchHistorySize + 1);
}

// `sampleRate` serves only the pitch search; framing follows the configured rate. One pitch
// decision, taken from the start of `samples`, applies to all results this call adds.
void ExtendedVoiceActivityDetector::Core::process(std::span<const float> samples, double sampleRate,
                                                  std::vector<VoiceActivityResult>& results) {
    const size_t first = results.size();
    baseVAD.process(samples, results);
    if (samples.empty()) return;
    if (!detectPitch(samples, sampleRate)) return;
    for (size_t i = first; i < results.size(); ++i) {
        auto& result = results[i];
        if (result.probability <= 0.3f) continue;
        // 0.45 becomes 0.54 and turns into speech, while 0.4 only reaches 0.48. The base detector
        // is not told, so a frame lifted here starts no hangover.
        result.probability = std::min(result.probability * 1.2f, 1.0f);
        result.isSpeech = result.isSpeech || result.probability > 0.5f;
    }
}

void ExtendedVoiceActivityDetector::Core::reset() {
    baseVAD.reset();
    pitchHistory.clear();
}

ExtendedVoiceActivityDetector::ExtendedVoiceActivityDetector(VoiceActivityDetector::Config config)
    : ExtendedVoiceActivityDetector(config, sharedPool().get_executor()) {}

ExtendedVoiceActivityDetector::ExtendedVoiceActivityDetector(VoiceActivityDetector::Config config,
                                                             const Executor& executor)
    : strand(makeStrand(executor)), core(config) {}

asio::awaitable<std::vector<VoiceActivityResult>>
ExtendedVoiceActivityDetector::process(std::span<const float> samples, double sampleRate) {
    auto body = [this, samples, sampleRate]() -> asio::awaitable<std::vector<VoiceActivityResult>> {
        std::vector<VoiceActivityResult> results;
        core.process(samples, sampleRate, results);
        co_return results;
    };
    co_return co_await runOn(strand, body);
}

asio::awaitable<void> ExtendedVoiceActivityDetector::reset() {
    auto body = [this]() -> asio::awaitable<void> {
        core.reset();
        co_return;
    };
    co_await runOn(strand, body);
}

bool ExtendedVoiceActivityDetector::Core::detectPitch(std::span<const float> samples, double sampleRate) {
    if (samples.size() < kPitchWindow) return false;
    const auto window = samples.first(kPitchWindow);
    // Lags for a pitch of 80 to 500 Hz; a lag of half the window or more leaves too little overlap.
    const double minLag = sampleRate / 500.0;
    const double maxLag = sampleRate / 80.0;
    if (!(maxLag < double(kPitchWindow / 2))) return false;
    const size_t lagBegin = size_t(std::max(0.0, minLag));
    const size_t lagEnd = size_t(std::max(0.0, maxLag));

    size_t bestLag = 0;
    float bestCorrelation = 0.0f;
    for (size_t lag = lagBegin; lag < lagEnd; ++lag) {
        float correlation = 0.0f;
        for (size_t i = 0; i + lag < kPitchWindow; ++i)
            correlation += window[i] * window[i + lag];
        if (correlation > bestCorrelation) {
            bestCorrelation = correlation;
            bestLag = lag;
        }
    }
    if (bestLag == 0) return false;
    const float energy = sumOfSquares(window);
    const float normalised = energy > 0.0f ? bestCorrelation / energy : 0.0f;

    if (pitchHistory.size() >= kPitchHistorySize) pitchHistory.erase(pitchHistory.begin());
    pitchHistory.push_back(float(sampleRate / double(bestLag)));

    float variance = 0.0f;
    if (pitchHistory.size() >= 2) {
        const float mean =
            std::accumulate(pitchHistory.begin(), pitchHistory.end(), 0.0f) / float(pitchHistory.size());
        for (float p : pitchHistory)
            variance += (p - mean) * (p - mean);
        variance /= float(pitchHistory.size() - 1);
    }
    return variance < 1000.0f && normalised > 0.3f && pitchHistory.size() >= 5;
}

} // namespace vopra

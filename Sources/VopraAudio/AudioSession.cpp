#include "AudioSession.h"

#include "AudioProcessor.h"
#include "MicrophoneCapture.h"
#include "Output.h"
#include "Platform/Platform.h"
#include "SystemAudioCapture.h"
#include "WebRTCAEC.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cmath>

namespace vopra {

namespace {
AudioSession::Config preset(bool mic, bool sys, bool agc, bool vad, bool aec) {
    AudioSession::Config config;
    config.enableMicrophone = mic;
    config.enableSystemAudio = sys;
    config.enableAGC = agc;
    config.enableVAD = vad;
    config.enableAEC = aec;
    return config;
}

const char* flag(bool value) {
    return value ? "true" : "false";
}

// A source's time base may rise this fast without a new least-delayed arrival: two clocks drift apart by
// far less than 200 ppm.
constexpr double kBaseRisePerSecond = 2e-4;
// A source whose samples come this much later than its time base says had a gap (a restart, an outage).
constexpr double kGapSeconds = 0.1;
// Reference that no microphone block has taken after this long is rendered anyway: without a microphone,
// or after a gap, the queue would grow without end.
constexpr double kMaxQueuedReferenceSeconds = 1.0;
// How often blocks that wait in their streams for the other source's are taken anyway.
constexpr auto kSweepPeriod = std::chrono::milliseconds(100);

} // namespace

const AudioSession::Config AudioSession::Config::standard = preset(true, true, true, true, true);
const AudioSession::Config AudioSession::Config::micOnly = preset(true, false, true, true, false);
const AudioSession::Config AudioSession::Config::systemOnly = preset(false, true, false, false, false);

AudioSession::AudioSession(Platform platform, Config config)
    : config(std::move(config)), platform(std::move(platform)),
      strand(makeStrand(this->platform.audioExecutor)), holdTimer(strand) {}
AudioSession::~AudioSession() = default;

#define VOPRA_SET_HANDLER(name, member, Type)                                                                \
    asio::awaitable<void> AudioSession::name(Type handler) {                                                 \
        auto body = [this, &handler]() -> asio::awaitable<void> {                                            \
            member = std::move(handler);                                                                     \
            co_return;                                                                                       \
        };                                                                                                   \
        co_await runOn(strand, body);                                                                        \
    }
VOPRA_SET_HANDLER(onAudioBuffer, audioBufferHandler, BufferHandler)
VOPRA_SET_HANDLER(onVADResult, vadResultHandler, VADHandler)
VOPRA_SET_HANDLER(onError, errorHandler, ErrorHandler)
VOPRA_SET_HANDLER(onLevelMeter, levelMeterHandler, LevelHandler)
VOPRA_SET_HANDLER(onProcessedBuffer, processedBufferHandler, ProcessedBufferHandler)
#undef VOPRA_SET_HANDLER

asio::awaitable<bool> AudioSession::active() {
    auto body = [this]() -> asio::awaitable<bool> { co_return isActive; };
    co_return co_await runOn(strand, body);
}

asio::awaitable<void> AudioSession::start() {
    auto body = [this] { return startOnStrand(); };
    co_await runOn(strand, body);
}

asio::awaitable<void> AudioSession::startOnStrand() {
    if (isActive) co_return;
    printErr(std::string("[AudioSession] Starting \u2014 mic=") + flag(config.enableMicrophone) +
             " sys=" + flag(config.enableSystemAudio) + " AEC=" + flag(config.enableAEC) +
             " AGC=" + flag(config.enableAGC));
    // Gain control and detection run inline on the session's strand: they serve only its tasks, and a
    // hand-off per stage and buffer cost more than the stages.
    if (config.enableAGC) {
        agc = std::make_unique<AutomaticGainControl::Core>(config.agcConfig,
                                                           float(config.outputFormat.sampleRate));
    }
    if (config.enableVAD) vad = std::make_unique<ExtendedVoiceActivityDetector::Core>(config.vadConfig);
    if (config.enableAEC && config.enableMicrophone && config.enableSystemAudio) {
        try {
            webrtcAEC = std::make_unique<WebRTCAEC>(int64_t(config.outputFormat.sampleRate));
        } catch (const std::exception& error) {
            printErr(std::string("[AudioSession] WARNING: Failed to init WebRTC AEC: ") + error.what());
        }
    }
    clock = webrtcAEC ? platform.clock : nullptr;
    micTimeline = {};
    referenceTimeline = {};
    referenceQueue.clear();
    referenceQueueHead = 0;
    micQueued = 0;
    lastMicBlock = 0;
    heldBlock.reset();
    sweptHeldBlockEnd.reset();
    referenceLate = false;
    referenceEnded = false;
    auto self = shared_from_this();
    // Both sources: their rings share wake-ups, so a block of each costs one.
    ringWakeUps = config.enableMicrophone && config.enableSystemAudio ? RingWakeUps::pair() : nullptr;
    if (ringWakeUps) ringWakeUps->setAtOnce(kSystemSide, false);
    if (config.enableMicrophone) {
        micCapture = std::make_shared<MicrophoneCapture>(platform, config.outputFormat);
        micCapture->feedOn(strand, ringWakeUps, kMicSide);
        micTask = std::make_shared<Task>();
        micTask->stream = micCapture->stream();
        auto task = micTask;
        asio::co_spawn(
            strand, [self, task]() { return self->runMicTask(task); },
            reportFailureOf("AudioSession", "microphone task"));
    }
    if (config.enableSystemAudio) {
        systemCapture = std::make_shared<SystemAudioCapture>(platform, config.outputFormat);
        systemCapture->feedOn(strand, ringWakeUps, kSystemSide);
        systemTask = std::make_shared<Task>();
        systemTask->stream = systemCapture->audioStream();
        auto task = systemTask;
        asio::co_spawn(
            strand, [self, task]() { return self->runSystemTask(task); },
            reportFailureOf("AudioSession", "system audio task"));
    }
    if (ringWakeUps) sweepHeldBlocks();
    isActive = true;
}

asio::awaitable<void> AudioSession::runMicTask(std::shared_ptr<Task> task) {
    auto stream = task->stream;
    for (;;) {
        std::optional<AsyncStream<AudioBuffer>::Arrival> arrival;
        std::exception_ptr failure;
        try {
            arrival = co_await stream->nextArrival();
        } catch (...) {
            failure = std::current_exception();
        }
        if (task->cancelled) co_return;
        if (failure || !arrival) {
            takeQueued();
            releaseHeldBlock();
        }
        if (failure) {
            // Without this the host would never learn that the microphone is gone.
            if (errorHandler) errorHandler(toAudioError(failure));
            co_return;
        }
        if (!arrival) co_return;
        takeQueuedReference(); // a block may wait for reference that came before it
        handleMic(std::move(arrival->item), arrival->at);
        takeQueued();
        if (task->cancelled) co_return;
        updateWakeRules();
    }
}

asio::awaitable<void> AudioSession::runSystemTask(std::shared_ptr<Task> task) {
    auto stream = task->stream;
    for (;;) {
        std::optional<AsyncStream<AudioBuffer>::Arrival> arrival;
        bool failed = false;
        try {
            arrival = co_await stream->nextArrival();
        } catch (...) {
            failed = true;
        }
        if (task->cancelled) co_return;
        if (failed || !arrival) {
            takeQueued();
            referenceStopped();
        }
        if (failed) {
            if (errorHandler) errorHandler(AudioError::systemAudioNotAvailable());
            co_return;
        }
        if (!arrival) co_return;
        handleSystem(std::move(arrival->item), arrival->at);
        takeQueued();
        if (task->cancelled) co_return;
        updateWakeRules();
    }
}

double AudioSession::arrivalTime(double at) const {
    return at > 0 ? at : clock->now();
}

void AudioSession::handleMic(AudioBuffer buffer, double at) {
    if (webrtcAEC) {
        micArrived(std::move(buffer), arrivalTime(at));
    } else {
        processMic(std::move(buffer), 0);
    }
}

void AudioSession::handleSystem(AudioBuffer buffer, double at) {
    std::vector<float> samples = std::move(buffer.samples);
    // First: a microphone block that came earlier and waited for this reference is reported before it.
    if (webrtcAEC) referenceArrived(samples, arrivalTime(at));
    detectAndReport(samples, buffer, AudioSourceType::systemAudio);
}

void AudioSession::takeWaiting(const std::shared_ptr<Task>& task,
                               void (AudioSession::*handle)(AudioBuffer, double)) {
    if (!task) return;
    const auto held = task; // a handler may cancel and drop the session's own reference
    while (!held->cancelled) {
        auto arrival = held->stream->tryNext();
        if (!arrival) break;
        (this->*handle)(std::move(arrival->item), arrival->at);
    }
}

void AudioSession::takeQueuedReference() {
    takeWaiting(systemTask, &AudioSession::handleSystem);
}

void AudioSession::takeQueued() {
    takeQueuedReference();
    takeWaiting(micTask, &AudioSession::handleMic);
}

bool AudioSession::micBlockWouldWait(size_t size) const {
    return !referenceEnded && !referenceLate && referenceTimeline.base &&
           referenceTimeline.received < referenceNeededFor(micQueued + int64_t(size));
}

void AudioSession::updateWakeRules() {
    if (!ringWakeUps) return;
    // A microphone block that would only wait for its reference need not wake the session: the reference's
    // arrival does. A reference a held block waits for must.
    ringWakeUps->setAtOnce(kMicSide, !webrtcAEC || !micBlockWouldWait(lastMicBlock));
    ringWakeUps->setAtOnce(kSystemSide, heldBlock.has_value());
}

// A block left waiting in its capture's ring while the other source delivers nothing goes out at the next
// sweep, a held microphone block at the second. A sweep every 100 ms, not a deadline moved on by every
// round: cancelling a wait makes a completion, one more wake-up.
void AudioSession::sweepHeldBlocks() {
    holdTimer.expires_after(kSweepPeriod);
    holdTimer.async_wait([weak = weak_from_this()](const std::error_code& error) {
        auto self = weak.lock();
        if (error || !self || !self->ringWakeUps) return;
        // Blocks left in a capture's ring reach their stream now, and the session at once.
        self->ringWakeUps->flush();
        self->takeQueued();
        // Held since the last sweep too: both sources stalled (an outage), and the block waits no longer.
        if (self->heldBlock && self->sweptHeldBlockEnd == self->heldBlock->end) {
            self->referenceLate = true;
            self->releaseHeldBlock();
        }
        self->sweptHeldBlockEnd =
            self->heldBlock ? std::optional<int64_t>(self->heldBlock->end) : std::nullopt;
        self->updateWakeRules();
        self->sweepHeldBlocks();
    });
}

void AudioSession::Timeline::arrived(size_t count, double now, double rate) {
    received += int64_t(count);
    const double estimate = now - double(received) / rate;
    if (base) *base += std::max(0.0, now - lastArrival) * kBaseRisePerSecond;
    if (!base || estimate < *base || estimate > *base + kGapSeconds) base = estimate;
    lastArrival = now;
}

int64_t AudioSession::referenceSampleAt(int64_t micSample) const {
    if (!micTimeline.base || !referenceTimeline.base) return 0;
    return micSample +
           std::llround((*micTimeline.base - *referenceTimeline.base) * config.outputFormat.sampleRate);
}

int64_t AudioSession::referenceNeededFor(int64_t micEnd) const {
    // The canceller works in whole frames: the block's last few samples wait in it for the next block, and
    // a reference frame that ends after the last capture frame's moment is not waited for.
    const int64_t frame = webrtcAEC->frameSize;
    const int64_t captured = micEnd / frame * frame;
    if (captured <= 0) return 0;
    const int64_t sample = referenceSampleAt(captured);
    return sample <= 0 ? 0 : sample / frame * frame;
}

void AudioSession::micArrived(AudioBuffer buffer, double at) {
    micTimeline.arrived(buffer.samples.size(), at, config.outputFormat.sampleRate);
    lastMicBlock = buffer.samples.size();
    // The next block is here and the reference still is not: the held one waits no longer.
    if (heldBlock) {
        referenceLate = true;
        releaseHeldBlock();
    }
    const bool waits = micBlockWouldWait(buffer.samples.size());
    micQueued += int64_t(buffer.samples.size());
    if (waits) {
        heldBlock = HeldBlock{std::move(buffer), micQueued};
    } else {
        processMic(std::move(buffer), micQueued);
    }
}

void AudioSession::referenceArrived(const std::vector<float>& samples, double at) {
    referenceTimeline.arrived(samples.size(), at, config.outputFormat.sampleRate);
    referenceLate = false;
    referenceQueue.insert(referenceQueue.end(), samples.begin(), samples.end());
    if (heldBlock && referenceTimeline.received >= referenceNeededFor(heldBlock->end)) releaseHeldBlock();
    const auto limit = int64_t(kMaxQueuedReferenceSeconds * config.outputFormat.sampleRate);
    const auto queued = int64_t(referenceQueue.size() - referenceQueueHead);
    if (queued > limit) feedReferenceUntil(referenceTimeline.received - limit);
}

void AudioSession::referenceStopped() {
    referenceEnded = true;
    releaseHeldBlock();
}

void AudioSession::releaseHeldBlock() {
    if (!heldBlock) return;
    HeldBlock block = std::move(*heldBlock);
    heldBlock.reset();
    processMic(std::move(block.buffer), block.end);
}

void AudioSession::feedReferenceUntil(int64_t referenceSample) {
    const auto queued = int64_t(referenceQueue.size() - referenceQueueHead);
    const int64_t rendered = referenceTimeline.received - queued;
    const int64_t count = std::clamp<int64_t>(referenceSample - rendered, 0, queued);
    if (count > 0) {
        webrtcAEC->feedReference(
            std::span<const float>(referenceQueue.data() + referenceQueueHead, size_t(count)));
        referenceQueueHead += size_t(count);
    }
    if (referenceQueueHead == referenceQueue.size()) {
        referenceQueue.clear();
        referenceQueueHead = 0;
    } else if (referenceQueueHead >= referenceQueue.size() / 2) {
        referenceQueue.erase(referenceQueue.begin(),
                             referenceQueue.begin() + std::ptrdiff_t(referenceQueueHead));
        referenceQueueHead = 0;
    }
}

void AudioSession::processMic(AudioBuffer buffer, int64_t end) {
    std::vector<float> samples = std::move(buffer.samples);
    if (webrtcAEC) {
        // What came in up to the block's own end: at least what its capture frames need (waited for), at
        // most a frame or two more.
        feedReferenceUntil(referenceSampleAt(end));
        webrtcAEC->process(samples);
    }
    if (agc) agc->process(samples);
    detectAndReport(samples, buffer, AudioSourceType::microphone);
}

void AudioSession::detectAndReport(std::vector<float>& samples, const AudioBuffer& original,
                                   AudioSourceType source) {
    voiceResults.clear();
    if (vad) {
        vad->process(samples, original.format.sampleRate, voiceResults);
        if (vadResultHandler) {
            for (const auto& result : voiceResults)
                vadResultHandler(result);
        }
    }
    // Measured once: the level, the buffer's event and the hand-off all carry these two numbers.
    const float rms = AudioProcessor::calculateRMS(samples);
    const float peak = AudioProcessor::calculatePeak(samples);
    if (levelMeterHandler) levelMeterHandler(rms, peak, source);
    AudioBuffer processed{std::move(samples), original.format, original.timestamp};
    if (audioBufferHandler) audioBufferHandler(processed, source);
    if (processedBufferHandler) {
        processedBufferHandler(
            ProcessedBuffer{std::move(processed), source, rms, peak, std::move(voiceResults)});
        voiceResults = {};
    }
}

void AudioSession::cancel(std::shared_ptr<Task>& task) {
    if (!task) return;
    task->cancelled = true;
    if (task->stream) task->stream->terminate();
    task.reset();
}

asio::awaitable<void> AudioSession::stop() {
    auto body = [this] { return stopOnStrand(); };
    co_await runOn(strand, body);
}

asio::awaitable<void> AudioSession::stopOnStrand() {
    if (!isActive) co_return;
    printErr("[AudioSession] stop: cancelling tasks");
    // Captured audio all the same: the host gets it before the session ends.
    takeQueued();
    releaseHeldBlock();
    ringWakeUps.reset();
    holdTimer.cancel();
    cancel(micTask);
    cancel(systemTask);
    printErr("[AudioSession] stop: stopping mic capture...");
    if (micCapture) {
        auto capture = micCapture;
        co_await capture->stopCapture();
    }
    printErr("[AudioSession] stop: mic capture stopped");
    printErr("[AudioSession] stop: stopping system capture...");
    if (systemCapture) {
        auto capture = systemCapture;
        co_await capture->stopCapture();
    }
    printErr("[AudioSession] stop: system capture stopped");
    micCapture.reset();
    systemCapture.reset();
    agc.reset();
    vad.reset();
    if (webrtcAEC) {
        webrtcAEC->reset();
        webrtcAEC.reset();
    }
    referenceQueue.clear();
    referenceQueueHead = 0;
    clock.reset();
    isActive = false;
    printErr("[AudioSession] stop: done");
}

std::vector<AudioDevice> AudioSession::getDevices(const Platform& platform) {
    return MicrophoneCapture::listDevices(platform);
}

asio::awaitable<AudioSession::Permissions> AudioSession::requestPermissions(const Platform& platform) {
    using namespace asio::experimental::awaitable_operators;
    auto mic = MicrophoneCapture::requestPermission(platform);
    auto screen = SystemAudioCapture::requestPermission(platform);
    auto both = std::move(mic) && std::move(screen);
    auto [micStatus, screenStatus] = co_await std::move(both);
    co_return Permissions{micStatus, screenStatus};
}

asio::awaitable<AudioSession::Permissions> AudioSession::checkPermissions(const Platform& platform) {
    using namespace asio::experimental::awaitable_operators;
    auto mic = MicrophoneCapture::requestPermission(platform);
    auto preflight = TCCHelper::audioCapturePermissionStatus(platform);
    auto both = std::move(mic) && std::move(preflight);
    auto [micStatus, privacy] = co_await std::move(both);
    AudioPermissionStatus screen = privacy == 0   ? AudioPermissionStatus::granted
                                   : privacy == 1 ? AudioPermissionStatus::denied
                                                  : AudioPermissionStatus::notDetermined;
    co_return Permissions{micStatus, screen};
}

std::shared_ptr<AudioSession::Stream> AudioSession::audioStream() {
    auto stream = Stream::create();
    std::weak_ptr<AudioSession> weak = weak_from_this();
    std::weak_ptr<Stream> weakStream = stream;
    spawnDetached(strand, weak, [weakStream](std::shared_ptr<AudioSession> self) -> asio::awaitable<void> {
        auto out = weakStream.lock();
        if (!out) co_return;
        self->audioBufferHandler = [weakStream](const AudioBuffer& buffer, AudioSourceType source) {
            if (auto s = weakStream.lock()) s->yield({buffer, source});
        };
        self->errorHandler = [weakStream](const AudioError& error) {
            if (auto s = weakStream.lock()) s->finish(std::make_exception_ptr(error));
        };
        try {
            co_await self->startOnStrand();
        } catch (...) {
            out->finish(std::current_exception());
        }
    });
    Executor executor = strand;
    stream->onTermination([weak, executor] {
        spawnDetached(executor, weak, [](std::shared_ptr<AudioSession> self) -> asio::awaitable<void> {
            co_await self->stopOnStrand();
        });
    });
    return stream;
}

} // namespace vopra

#pragma once
// AudioSession: one recording session. Runs the sources the configuration asks for, passes every buffer
// through echo cancellation, gain control and voice detection, measures its level, and reports through
// four handlers (or in one hand-off per buffer, `onProcessedBuffer`). An actor: the handlers and both
// consumer tasks run on its strand, and the processing chain runs there synchronously, buffer by buffer.
//
// With echo cancellation the two sources are lined up in time: system audio waits in a queue until the
// microphone block of the same moment comes, and the canceller renders it just before that block. A
// microphone block whose reference has not come yet waits for it, but never past the next microphone
// block (one buffer period), nor past about 300 ms when neither source delivers.
//
// With both sources the captures' rings share their wake-ups: a block wakes the session only when it
// completes a pair (a block of the other source waits), when its ring has two waiting (the other source
// lags or stalled), or when it is wanted at once (a microphone block that will not wait for its
// reference, a reference a held block waits for): about one wake-up per buffer period for both. A sweep
// every 100 ms flushes what still waits in the rings.

#include "AudioTypes.h"
#include "AutomaticGainControl.h"
#include "CaptureRing.h"
#include "Concurrency.h"
#include "Platform/Platform.h"
#include "VoiceActivityDetector.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vopra {

class MicrophoneCapture;
class SystemAudioCapture;
class WebRTCAEC;

class AudioSession : public std::enable_shared_from_this<AudioSession> {
public:
    struct Config {
        AudioFormat outputFormat = AudioFormat::standard;
        bool enableMicrophone = true;
        bool enableSystemAudio = true;
        bool enableAGC = true;
        bool enableVAD = true;
        bool enableAEC = true;
        VoiceActivityDetector::Config vadConfig = VoiceActivityDetector::Config::standard;
        AutomaticGainControl::Config agcConfig = AutomaticGainControl::Config::standard;

        static const Config standard;
        static const Config micOnly;
        static const Config systemOnly;
    };

    using BufferHandler = std::function<void(const AudioBuffer&, AudioSourceType)>;
    using VADHandler = std::function<void(const VoiceActivityResult&)>;
    using ErrorHandler = std::function<void(const AudioError&)>;
    using LevelHandler = std::function<void(float rms, float peak, AudioSourceType)>;
    // One processed buffer with everything measured on it: what the other handlers get for it, together.
    struct ProcessedBuffer {
        AudioBuffer buffer;
        AudioSourceType source;
        float rms;
        float peak;
        std::vector<VoiceActivityResult> voiceActivity; // the detector's results for this buffer, in order
    };
    using ProcessedBufferHandler = std::function<void(ProcessedBuffer&&)>;
    using Stream = AsyncStream<std::pair<AudioBuffer, AudioSourceType>>;
    struct Permissions {
        AudioPermissionStatus mic;
        AudioPermissionStatus screen;
    };

    AudioSession(Platform platform, Config config);
    ~AudioSession();

    asio::awaitable<void> onAudioBuffer(BufferHandler handler);
    asio::awaitable<void> onVADResult(VADHandler handler);
    asio::awaitable<void> onError(ErrorHandler handler);
    asio::awaitable<void> onLevelMeter(LevelHandler handler);
    // Called after the other handlers of a buffer, with the buffer and all of its results.
    asio::awaitable<void> onProcessedBuffer(ProcessedBufferHandler handler);

    asio::awaitable<void> start();
    asio::awaitable<void> stop();
    asio::awaitable<bool> active();

    static std::vector<AudioDevice> getDevices(const Platform& platform);
    static asio::awaitable<Permissions> checkPermissions(const Platform& platform);
    static asio::awaitable<Permissions> requestPermissions(const Platform& platform);

    // (buffer, source) pairs while the session runs; an error of the session ends it.
    std::shared_ptr<Stream> audioStream();

    const Config config;

private:
    const Platform platform;

    struct Task {
        std::shared_ptr<AsyncStream<AudioBuffer>> stream;
        bool cancelled = false;
    };

    asio::awaitable<void> startOnStrand();
    asio::awaitable<void> stopOnStrand();
    asio::awaitable<void> runMicTask(std::shared_ptr<Task> task);
    asio::awaitable<void> runSystemTask(std::shared_ptr<Task> task);
    void detectAndReport(std::vector<float>& samples, const AudioBuffer& original, AudioSourceType source);
    void cancel(std::shared_ptr<Task>& task);

    // Where one source's samples sit in time, from when its buffers reach the session: sample p came in
    // about `base` + p / rate. The least delayed arrival sets `base`, so delivery jitter does not move it;
    // it creeps up slowly (clock drift) and jumps after a gap in the source (a restart).
    struct Timeline {
        int64_t received = 0; // samples
        std::optional<double> base;
        double lastArrival = 0;
        void arrived(size_t count, double now, double rate);
    };
    // The microphone block that waits for its reference, and where it ends in the microphone's samples.
    struct HeldBlock {
        AudioBuffer buffer;
        int64_t end;
    };
    void micArrived(AudioBuffer buffer, double at);
    void referenceArrived(const std::vector<float>& samples, double at);
    // A block as it comes out of its source's stream, with when it arrived there.
    void handleMic(AudioBuffer buffer, double at);
    void handleSystem(AudioBuffer buffer, double at);
    // What waits in the streams after a joint wake-up: reference first.
    void takeQueuedReference();
    void takeQueued();
    void takeWaiting(const std::shared_ptr<Task>& task, void (AudioSession::*handle)(AudioBuffer, double));
    // A block's arrival stamp, or now for an unstamped one.
    double arrivalTime(double at) const;
    bool micBlockWouldWait(size_t size) const;
    void updateWakeRules();
    void sweepHeldBlocks();
    void referenceStopped();
    void releaseHeldBlock();
    void processMic(AudioBuffer buffer, int64_t end);
    // The reference sample of the same moment as microphone sample `micSample`.
    int64_t referenceSampleAt(int64_t micSample) const;
    // The reference a microphone block ending at `micEnd` waits for.
    int64_t referenceNeededFor(int64_t micEnd) const;
    void feedReferenceUntil(int64_t referenceSample);

    Strand strand;
    std::shared_ptr<MicrophoneCapture> micCapture;
    std::shared_ptr<SystemAudioCapture> systemCapture;
    // The cores of the gain control and the detector: they serve only this session's strand.
    std::unique_ptr<AutomaticGainControl::Core> agc;
    std::unique_ptr<ExtendedVoiceActivityDetector::Core> vad;
    std::vector<VoiceActivityResult> voiceResults; // reused while nobody takes the results away
    std::unique_ptr<WebRTCAEC> webrtcAEC;
    // Lining the reference up with the microphone (only with echo cancellation).
    std::shared_ptr<Clock> clock;
    Timeline micTimeline;
    Timeline referenceTimeline;
    std::vector<float> referenceQueue; // received, not yet rendered; it starts at `referenceQueueHead`
    size_t referenceQueueHead = 0;
    int64_t micQueued = 0; // microphone samples taken in, held or processed
    size_t lastMicBlock = 0;
    std::optional<HeldBlock> heldBlock;
    std::optional<int64_t> sweptHeldBlockEnd; // the held block the last sweep saw
    bool referenceLate = false;               // missed a block: nothing waits for it until it delivers again
    bool referenceEnded = false;
    bool isActive = false;
    // With both sources: when a block wakes the session, set on the strand, read by the capture threads.
    std::shared_ptr<RingWakeUps> ringWakeUps;
    static constexpr int kMicSide = 0, kSystemSide = 1;
    asio::steady_timer holdTimer;
    std::shared_ptr<Task> micTask;
    std::shared_ptr<Task> systemTask;
    BufferHandler audioBufferHandler;
    VADHandler vadResultHandler;
    ErrorHandler errorHandler;
    LevelHandler levelMeterHandler;
    ProcessedBufferHandler processedBufferHandler;
};

} // namespace vopra

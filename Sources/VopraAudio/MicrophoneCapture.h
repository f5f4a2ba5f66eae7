#pragma once
// MicrophoneCapture: the default input device as a stream of mono float buffers at the rate of the format
// it was created with. Drives an audio engine's input node, follows default-device changes (debounced,
// then restarted with growing delays; after four failed attempts the next change tries again) and restarts
// capture when no buffer came for more than 2 s.
//
// An actor: its state is touched on its strand only, which waits on the server to start and stop streams.
// Buffers arrive on the engine's tap thread, which only mixes them down into the capture's feed; the
// consumer's strand on the audio thread converts them and takes them (see CaptureFeed). Its diagnostic
// lines go to stdout.

#include "AudioTypes.h"
#include "CaptureFeed.h"
#include "Concurrency.h"
#include "Platform/Platform.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vopra {

// A 64-bit float as the diagnostics print it: the shortest text that reads back, always with a
// fractional part ("48000.0").
std::string doubleDescription(double value);

class MicrophoneCapture : public std::enable_shared_from_this<MicrophoneCapture> {
public:
    using BufferCallback = std::function<void(const AudioBuffer&)>;
    using Stream = AsyncStream<AudioBuffer>;

    static constexpr double tapBufferSeconds = 0.02;
    // How far the strand may fall behind the tap before blocks are dropped.
    static constexpr double ringSeconds = 5.0;
    static constexpr std::chrono::nanoseconds debounceDelay{300'000'000};
    static constexpr std::chrono::nanoseconds watchdogFirstCheck{5'000'000'000};
    static constexpr std::chrono::nanoseconds watchdogPeriod{500'000'000};
    static constexpr double silenceThresholdSeconds = 2.0;
    static constexpr std::chrono::nanoseconds restartDelays[] = {
        std::chrono::nanoseconds{200'000'000}, std::chrono::nanoseconds{500'000'000},
        std::chrono::nanoseconds{1'000'000'000}, std::chrono::nanoseconds{2'000'000'000}};
    static constexpr int maxRetries = 10;

    MicrophoneCapture(Platform platform, AudioFormat format);

    // Starts capture in a background task; the stream ends with the start's error when it fails, and
    // dropping or terminating the stream stops capture. Buffers are stamped with the creation format.
    std::shared_ptr<Stream> stream();
    // Does nothing when not capturing. Also abandons a restart that is waiting between attempts.
    asio::awaitable<void> stopCapture();
    asio::awaitable<bool> capturing();

    // What `stream()` runs: throws AudioError (or the engine's error) when capture cannot start; does
    // nothing when already capturing.
    asio::awaitable<void> startCapture(BufferCallback onBuffer);

    static asio::awaitable<AudioPermissionStatus> permissionStatus(const Platform& platform);
    static asio::awaitable<AudioPermissionStatus> requestPermission(const Platform& platform);
    static std::vector<AudioDevice> listDevices(const Platform& platform);

    // The platform's authorization status raw value as a permission status.
    static AudioPermissionStatus permissionStatus(AVAuthorizationStatus status);
    // The transport code's name, "0x..." with its printable characters for unknown codes.
    static std::string transportName(uint32_t transportType);

    // Before the first start: buffers are converted and handed on on the consumer's `strand`, and this
    // capture's ring wakes it as `side` of `wakeUps` (shared with another capture that the same consumer
    // takes together with this one; null: a ring of its own).
    void feedOn(const Strand& consumerStrand, std::shared_ptr<RingWakeUps> wakeUps, int side) {
        feedStrand = consumerStrand;
        this->wakeUps = std::move(wakeUps);
        wakeSide = side;
    }

private:
    template <class Capture>
    friend std::shared_ptr<AsyncStream<AudioBuffer>>
    openCaptureStream(const std::shared_ptr<Capture>&, const Strand&,
                      void (Capture::*)(const CaptureFeed::Consumer&), asio::awaitable<void> (Capture::*)());
    // A background task that stops at its next check once cancelled.
    struct TaskHandle {
        std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
        void cancel() const { cancelled->store(true); }
    };
    // What the tap thread needs; it holds the capture only weakly.
    struct TapContext {
        std::weak_ptr<MicrophoneCapture> owner;
        std::shared_ptr<Clock> clock;
        std::shared_ptr<CaptureFeed> feed;
        std::shared_ptr<std::atomic<double>> lastBufferTime;
    };

    // The consumer inside: a buffer and the clock reading of its arrival on the tap thread.
    using Consumer = CaptureFeed::Consumer;
    void startOnStrand(const Consumer& onBuffer);
    void stopOnStrand();
    void registerDefaultDeviceListener();
    void unregisterDefaultDeviceListener();
    void handleDefaultDeviceChange();
    asio::awaitable<void> performDeviceRestart();
    void startWatchdog();
    void checkAudioActivity();
    static void deliver(const TapContext& context, const AVAudioPCMBuffer& buffer,
                        const AVAudioTime& when) noexcept;

    std::optional<AudioObjectID> getSystemDefaultInputDeviceID() const;
    std::optional<AudioObjectID> getSystemDefaultOutputDeviceID() const;
    std::optional<std::string> getDeviceName(AudioObjectID device) const;
    std::optional<std::string> getTransportTypeName(AudioObjectID device) const;
    void logDeviceDiagnostics() const;
    double alignAudioUnitToHardware(AVAudioInputNode& inputNode, std::optional<AudioObjectID> deviceID) const;

    const Platform platform;
    Strand strand;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<AVAudioEngine> engine;
    bool isCapturing = false;
    bool tapInstalled = false;
    const AudioFormat outputFormat;
    AudioObjectPropertyListenerBlock defaultDeviceListenerBlock;
    Consumer onBufferCallback;
    std::optional<AudioObjectID> currentDeviceID;
    Strand feedStrand; // the consumer's, on the audio thread
    std::shared_ptr<CaptureFeed> feed;
    std::optional<TaskHandle> deviceChangeDebounceTask;
    // Written by the tap thread, read by the watchdog: a clock reading per buffer instead of a task.
    std::shared_ptr<std::atomic<double>> lastBufferTime = std::make_shared<std::atomic<double>>(0.0);
    std::optional<TaskHandle> watchdogTask;
    int retryCount = 0;
    // Counts stopCapture() calls, so that a restart waiting between attempts sees that it was stopped.
    uint64_t stopRequests = 0;
    std::shared_ptr<RingWakeUps> wakeUps;
    int wakeSide = 0;
};

} // namespace vopra

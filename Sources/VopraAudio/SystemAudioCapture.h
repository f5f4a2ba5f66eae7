#pragma once
// SystemAudioCapture: what the machine plays, as a stream of mono float buffers at the rate of the format
// it was created with. A global tap of every process's output, wrapped in a private aggregate device whose
// I/O procedure mixes each cycle down, converts it and hands it on.
//
// An actor: its state is touched on its strand only, which waits on the server to start and stop streams.
// Cycles run on the device's real-time I/O thread and see only `IOState`: they mix down into the capture's
// feed, which the consumer's strand on the audio thread drains, converts and takes (see CaptureFeed). Its
// diagnostic lines go to stderr.
//
// ProcessTapAPI binds the tap facility; TCCHelper reads the system-audio privacy preflight.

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
#include <utility>
#include <variant>

namespace vopra {

// The tap functions and the tap description class, bound once per hardware provider: present when the
// provider says the tap facility exists.
class ProcessTapAPI {
public:
    using CreateFunction =
        std::function<OSStatus(const CATapDescription& description, AudioObjectID* outTapID)>;
    using DestroyFunction = std::function<OSStatus(AudioObjectID tapID)>;
    // The initialisers the bound description class answers to.
    struct TapDescriptionClass {
        bool respondsToAlloc = true;
        bool respondsToInitMono = true;
        bool respondsToInitStereo = true;
    };

    CreateFunction createFunction;
    DestroyFunction destroyFunction;
    std::optional<TapDescriptionClass> tapDescriptionClass;

    static std::shared_ptr<const ProcessTapAPI> shared(const Platform& platform);

    // A mono global tap excluding no process, and its UUID; either may be absent.
    std::pair<std::optional<CATapDescription>, std::optional<std::string>>
    createTapDescriptionWithUUID() const;
    static std::optional<CATapDescription> createTapDescriptionFallback(const TapDescriptionClass& tapClass);
    // Sets "mono" (a boolean) or "UUID" (a string); other keys and values are ignored.
    static void setTapProperty(CATapDescription& description, const std::string& key,
                               const std::variant<bool, std::string>& value);
    static std::optional<std::string> extractUUID(const CATapDescription& description);
};

// The privacy preflight of system-audio capture: 0 granted, 1 denied, 2 unknown.
class TCCHelper {
public:
    static asio::awaitable<int> audioCapturePermissionStatus(const Platform& platform);
};

class SystemAudioCapture : public std::enable_shared_from_this<SystemAudioCapture> {
public:
    using BufferCallback = std::function<void(const AudioBuffer&)>;
    using Stream = AsyncStream<AudioBuffer>;

    static constexpr double initialSampleRate = 48000.0;
    // How far the strand may fall behind the I/O thread before cycles are dropped.
    static constexpr double ringSeconds = 5.0;

    // Share it: a stream's end holds it until its stop has run, so a capturing object outlives its
    // stream's consumer.
    SystemAudioCapture(Platform platform, AudioFormat format);

    // Starts capture in a background task; the stream ends with the start's error when it fails, and
    // its end stops capture. A stream asked for while capturing receives nothing.
    std::shared_ptr<Stream> audioStream();
    // Tears the tap down; does nothing when not capturing.
    asio::awaitable<void> stopCapture();
    asio::awaitable<bool> capturing();

    static asio::awaitable<AudioPermissionStatus> permissionStatus(const Platform& platform);
    // Probes with a throw-away tap when the preflight does not know.
    static asio::awaitable<AudioPermissionStatus> requestPermission(const Platform& platform);
    // The preflight value as a permission status.
    static AudioPermissionStatus permissionStatus(int privacyStatus);

    // Before the first start: buffers are converted and handed on on the consumer's `strand`, and this
    // capture's ring wakes it as `side` of `wakeUps` (shared with another capture that the same consumer
    // takes together with this one; null: a ring of its own).
    void feedOn(const Strand& consumerStrand, std::shared_ptr<RingWakeUps> wakeUps, int side) {
        feedStrand = consumerStrand;
        this->wakeUps = std::move(wakeUps);
        wakeSide = side;
    }

private:
    // What the I/O thread reads; the registration's client data. The feed is set before the device starts
    // and cleared after it stopped.
    struct IOState {
        std::atomic<CaptureFeed*> feed{nullptr};
        std::atomic<double> sampleRate{initialSampleRate};
        std::shared_ptr<Clock> clock;
    };

    template <class Capture>
    friend std::shared_ptr<AsyncStream<AudioBuffer>>
    openCaptureStream(const std::shared_ptr<Capture>&, const Strand&,
                      void (Capture::*)(const CaptureFeed::Consumer&), asio::awaitable<void> (Capture::*)());
    // What a new stream starts: capture into `consumer`, unless capture runs already.
    void startForStream(const CaptureFeed::Consumer& consumer);
    void startProcessTapCapture();
    void startIOProc(AudioObjectID deviceID);
    void stopOnStrand();
    // After a start that failed midway: what it created goes away.
    void releasePartialStart(const ProcessTapAPI& api);
    static OSStatus ioCycle(AudioObjectID device, const AudioBufferList* input, const AudioTimeStamp* time,
                            void* clientData) noexcept;
    static std::optional<std::string> getTapUIDStatic(const Platform& platform, AudioObjectID tapID);
    AudioObjectID createAggregateDevice(const std::string& tapUID) const;
    std::optional<double> getDeviceNominalSampleRate(AudioObjectID deviceID) const;
    std::optional<double> getSystemOutputSampleRate() const;
    // The permission probe: whether a throw-away tap's device starts.
    static bool probeDeviceStart(const Platform& platform, const ProcessTapAPI& api,
                                 const CATapDescription& description, const std::optional<std::string>& uuid);

    const Platform platform;
    Strand strand;
    AudioObjectID tapID = 0;
    AudioObjectID aggregateDeviceID = 0;
    AudioDeviceIOProcID ioProcID = nullptr;
    bool isCapturing = false;
    const AudioFormat outputFormat;
    std::shared_ptr<IOState> io;
    double currentSampleRate = initialSampleRate;
    // The stream's side: a buffer and the clock reading of its arrival on the I/O thread.
    using Consumer = CaptureFeed::Consumer;
    Consumer audioCallback;
    Strand feedStrand; // the consumer's, on the audio thread
    std::shared_ptr<CaptureFeed> feed;
    std::shared_ptr<RingWakeUps> wakeUps;
    int wakeSide = 0;
};

} // namespace vopra

/*
 * Captures system output by building a chain of a process tap, an aggregate device around it and
 * an I/O procedure on that device, then feeding each cycle's mono mix to a CaptureFeed. Starting
 * builds the chain in that order and stopping takes it down in reverse, both on the strand. The
 * I/O thread shares only IOState with the strand, through atomics, so the feed must be published
 * before the device starts and withdrawn after it stops. The permission request builds the same
 * chain for a moment, without a feed, to see whether the device starts.
 */
#include "SystemAudioCapture.h"

#include "MicrophoneCapture.h"
#include "Output.h"
#include "Platform/Platform.h"

#include <cmath>

namespace vopra {

namespace {

AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

} // namespace

// --- ProcessTapAPI -------------------------------------------------------------------------------

std::shared_ptr<const ProcessTapAPI> ProcessTapAPI::shared(const Platform& platform) {
    // Bound on first use for each hardware provider, under a lock against concurrent first uses. The
    // binding holds the provider weakly: it must not keep a provider alive past the program's end.
    static std::mutex mutex;
    // One binding is kept at a time. Asking for another provider replaces it, while callers that
    // hold the earlier one keep it through their shared pointer.
    static std::weak_ptr<AudioHardware> boundFor;
    static std::shared_ptr<const ProcessTapAPI> bound;
    const std::shared_ptr<AudioHardware>& hardware = platform.hardware;
    std::lock_guard guard(mutex);
    // An expired boundFor locks to null, so a new provider that happens to reuse a dead one's
    // address is not mistaken for it.
    if (bound && boundFor.lock() == hardware) return bound;
    auto api = std::make_shared<ProcessTapAPI>();
    // Without the tap facility the binding is cached with empty functions and no description
    // class; callers test for these before they start.
    if (AudioHardwareProcessTapsAvailable(platform)) {
        std::weak_ptr<AudioHardware> weak = hardware;
        // Locking on each call keeps the provider alive for the length of that call. Once it is
        // gone, the call answers with an error instead of reaching a dead object.
        api->createFunction = [weak](const CATapDescription& description, AudioObjectID* outTapID) {
            auto provider = weak.lock();
            if (!provider) return kAudioHardwareNotRunningError;
            if (!outTapID) return kAudioHardwareIllegalOperationError;
            return provider->createProcessTap(description, *outTapID);
        };
        api->destroyFunction = [weak](AudioObjectID tap) {
            auto provider = weak.lock();
            return provider ? provider->destroyProcessTap(tap) : kAudioHardwareNotRunningError;
        };
        api->tapDescriptionClass = TapDescriptionClass{};
    }
    boundFor = hardware;
    bound = api;
    return bound;
}

// Prefers the mono initialiser and leaves the rest to the fallback. Callers give up without a
// description but can go on without the UUID, since they ask the tap itself for its UID first.
std::pair<std::optional<CATapDescription>, std::optional<std::string>>
ProcessTapAPI::createTapDescriptionWithUUID() const {
    if (!tapDescriptionClass || !tapDescriptionClass->respondsToAlloc) return {std::nullopt, std::nullopt};
    std::optional<CATapDescription> description;
    if (tapDescriptionClass->respondsToInitMono) {
        description = CATapDescription::initMonoGlobalTapButExcludeProcesses({});
    } else {
        description = createTapDescriptionFallback(*tapDescriptionClass);
    }
    if (!description) return {std::nullopt, std::nullopt};
    return {description, extractUUID(*description)};
}

// Tries the stereo initialiser, then a plain description whose fields are set by key. A stereo tap
// is usable too, because ioCycle averages whatever channels arrive.
std::optional<CATapDescription>
ProcessTapAPI::createTapDescriptionFallback(const TapDescriptionClass& tapClass) {
    if (tapClass.respondsToInitStereo) return CATapDescription::initStereoGlobalTapButExcludeProcesses({});
    CATapDescription description; // "init"
    description.uuid.clear();
    setTapProperty(description, "mono", true);
    setTapProperty(description, "UUID", makeUUIDString());
    return description;
}

void ProcessTapAPI::setTapProperty(CATapDescription& description, const std::string& key,
                                   const std::variant<bool, std::string>& value) {
    if (key == "mono") {
        if (const bool* flag = std::get_if<bool>(&value)) description.mono = *flag;
    } else if (key == "UUID") {
        if (const auto* text = std::get_if<std::string>(&value)) description.uuid = *text;
    }
}

std::optional<std::string> ProcessTapAPI::extractUUID(const CATapDescription& description) {
    // An empty UUID counts as absent, so callers do not build an aggregate device on an empty
    // identifier from here.
    if (description.uuid.empty()) return std::nullopt;
    return description.uuid;
}

// --- TCCHelper -----------------------------------------------------------------------------------

asio::awaitable<int> TCCHelper::audioCapturePermissionStatus(const Platform& platform) {
    auto provider = platform.privacy;
    const std::string service = kTCCServiceAudioCapture;
    const std::optional<int32_t> result = co_await provider->tccAccessPreflight(service);
    // No answer at all, and any value other than 0 or 1, become 2: a preflight of 5 is reported as
    // unknown, not as denied.
    if (!result) co_return 2;
    if (*result == 0) co_return 0;
    if (*result == 1) co_return 1;
    co_return 2;
}

// --- SystemAudioCapture --------------------------------------------------------------------------

SystemAudioCapture::SystemAudioCapture(Platform platform, AudioFormat format)
    : platform(std::move(platform)), strand(makeStrand(this->platform.deviceExecutor)), outputFormat(format),
      io(std::make_shared<IOState>()), feedStrand(makeStrand(this->platform.audioExecutor)) {
    // Cycles get at the clock through IOState, as they never see the capture object.
    io->clock = this->platform.clock;
}

std::shared_ptr<SystemAudioCapture::Stream> SystemAudioCapture::audioStream() {
    return openCaptureStream(shared_from_this(), strand, &SystemAudioCapture::startForStream,
                             &SystemAudioCapture::stopCapture);
}

void SystemAudioCapture::startForStream(const CaptureFeed::Consumer& consumer) {
    if (isCapturing) return; // a second stream receives nothing
    // Stored before the start, which hands it to the new feed.
    audioCallback = consumer;
    startProcessTapCapture();
}

asio::awaitable<void> SystemAudioCapture::stopCapture() {
    // The coroutine reaches its captures through the lambda object, so body has to stay alive
    // until the await below is over.
    auto body = [this]() -> asio::awaitable<void> {
        // stopOnStrand() resets the member, so this copy keeps the feed alive for the wait. It is
        // null when nothing was being captured, and the stop then returns at once.
        const auto last = feed;
        stopOnStrand();
        if (last) co_await last->finished(); // what the cycles wrote has reached the consumer
    };
    co_await runOn(strand, body);
}

asio::awaitable<bool> SystemAudioCapture::capturing() {
    // Read on the strand, so the answer falls before or after a whole start, never in the middle
    // of one.
    auto body = [this]() -> asio::awaitable<bool> { co_return isCapturing; };
    co_return co_await runOn(strand, body);
}

// --- start ---------------------------------------------------------------------------------------

void SystemAudioCapture::startProcessTapCapture() {
    // Errors thrown before the tap exists need no cleanup. From the try block on, each failure
    // passes through the catch, which removes what was built and rethrows the same error.
    const auto api = ProcessTapAPI::shared(platform);
    if (!api->createFunction) throw AudioError::systemAudioNotAvailable();
    const auto [description, uuid] = api->createTapDescriptionWithUUID();
    if (!description) throw AudioError::systemAudioNotAvailable();

    AudioObjectID newTap = 0;
    const OSStatus created = api->createFunction(*description, &newTap);
    // A refused tap is reported as missing permission, unlike the other failures here, which mean
    // that system audio is not available. An ID of 0 counts as a failure even when the call
    // returned noErr.
    if (created != noErr || newTap == 0) throw AudioError::permissionDenied();
    // Kept in the member before anything else can throw, because releasePartialStart() finds the
    // tap there.
    tapID = newTap;

    try {
        // The tap's own UID comes first; the UUID from the description is used only when the tap
        // gives none.
        std::optional<std::string> tapUID = getTapUIDStatic(platform, tapID);
        if (!tapUID) tapUID = uuid;
        if (!tapUID) tapUID = ProcessTapAPI::extractUUID(*description);
        if (!tapUID) throw AudioError::systemAudioNotAvailable();

        // The rate of the previous start, or 48000 at first, stands if every query below fails.
        double rate = currentSampleRate;
        AudioStreamBasicDescription tapFormat;
        const bool tapFormatRead =
            AudioObjectGetPropertyData(platform, tapID, globalAddress(kAudioTapPropertyFormat), tapFormat) ==
            noErr;
        if (tapFormatRead) {
            rate = tapFormat.mSampleRate;
            currentSampleRate = rate;
            printErr("[SystemAudioCapture] Tap format: " + doubleDescription(rate) + "Hz, " +
                     std::to_string(tapFormat.mChannelsPerFrame) + "ch");
        } else {
            printErr("[SystemAudioCapture] Warning: Could not read tap format, will determine from device");
        }

        aggregateDeviceID = createAggregateDevice(*tapUID);

        // The aggregate's rate wins because the I/O procedure runs on that device: with a tap at
        // 44100 and an aggregate at 48000, the rate is 48000. If the aggregate gives no rate, the
        // tap's stays; the default output is asked only when the tap format could not be read
        // either.
        if (const auto aggregateRate = getDeviceNominalSampleRate(aggregateDeviceID)) {
            if (*aggregateRate != rate) {
                printErr("[SystemAudioCapture] Aggregate device rate (" + doubleDescription(*aggregateRate) +
                         "Hz) differs from tap rate (" + doubleDescription(rate) +
                         "Hz), using aggregate rate");
                rate = *aggregateRate;
            }
        } else if (!tapFormatRead) {
            if (const auto systemRate = getSystemOutputSampleRate()) {
                printErr("[SystemAudioCapture] Using system output rate (" + doubleDescription(*systemRate) +
                         "Hz) — tap/aggregate queries failed");
                rate = *systemRate;
            }
        }
        printErr("[SystemAudioCapture] Effective sample rate: " + doubleDescription(rate) + "Hz");

        currentSampleRate = rate;
        // Must be in place before the first cycle, which uses it for timestamps and passes it to
        // the feed.
        io->sampleRate.store(rate);
        const CaptureFeed::Diagnostics diagnostics{
            [](size_t frames) {
                printErr("[SystemAudioCapture] Capture fell behind: " + std::to_string(frames) +
                         " frames dropped");
            },
            [](const std::string& error) {
                printErr("SystemAudioCapture: Resampling error: " + error + ", using fallback");
            }};
        // Room for five seconds at no less than 48000 Hz: a rate of 96000 gives 480000, while
        // 16000 still gives 240000.
        feed = CaptureFeed::start(feedStrand, outputFormat,
                                  size_t(std::max(rate, initialSampleRate) * ringSeconds), audioCallback,
                                  diagnostics, wakeUps, wakeSide);
        // Only a raw pointer is published; the feed member owns the object and must hold it for as
        // long as cycles can run.
        io->feed.store(feed.get());

        // Last of all, since cycles may arrive from here on and need both the feed and the rate.
        startIOProc(aggregateDeviceID);
    } catch (...) {
        // Withdrawn before the feed is released, so IOState is not left with a dangling pointer.
        io->feed.store(nullptr);
        if (feed) feed->finish();
        feed.reset();
        releasePartialStart(*api);
        throw;
    }
    // Set only after the whole chain is up, so a failed start does not block the next stream from
    // trying.
    isCapturing = true;
}

// The aggregate goes before the tap it was built on. IDs are zeroed so that nothing is destroyed
// twice. There is no I/O procedure to remove here, because startIOProc() takes back its own when
// it fails.
void SystemAudioCapture::releasePartialStart(const ProcessTapAPI& api) {
    if (aggregateDeviceID != 0) {
        AudioHardwareDestroyAggregateDevice(platform, aggregateDeviceID);
        aggregateDeviceID = 0;
    }
    if (tapID != 0) {
        if (api.destroyFunction) api.destroyFunction(tapID);
        tapID = 0;
    }
}

void SystemAudioCapture::startIOProc(AudioObjectID deviceID) {
    AudioDeviceIOProcID registration = nullptr;
    const OSStatus status =
        AudioDeviceCreateIOProcID(platform, deviceID, &SystemAudioCapture::ioCycle, io.get(), &registration);
    if (status != noErr || !registration) throw AudioError::systemAudioNotAvailable();
    ioProcID = registration;
    if (AudioDeviceStart(platform, deviceID, ioProcID) != noErr) {
        // The caller's cleanup does not know about the registration, so it is undone here before
        // the error leaves.
        AudioDeviceDestroyIOProcID(platform, deviceID, ioProcID);
        ioProcID = nullptr;
        throw AudioError::systemAudioNotAvailable();
    }
}

// The size query decides which selector the object answers to, the tap UID or else the device UID,
// and the value is then read with that same selector.
std::optional<std::string> SystemAudioCapture::getTapUIDStatic(const Platform& platform, AudioObjectID tap) {
    uint32_t size = 0;
    AudioObjectPropertySelector selector = kAudioTapPropertyUID;
    if (AudioObjectGetPropertyDataSize(platform, tap, globalAddress(selector), size) != noErr) {
        selector = kAudioDevicePropertyDeviceUID;
        if (AudioObjectGetPropertyDataSize(platform, tap, globalAddress(selector), size) != noErr)
            return std::nullopt;
    }
    if (size == 0) return std::nullopt;
    std::string uid;
    if (AudioObjectGetPropertyData(platform, tap, globalAddress(selector), uid) != noErr) return std::nullopt;
    return uid;
}

AudioObjectID SystemAudioCapture::createAggregateDevice(const std::string& tapUID) const {
    // A fresh UUID for each device keeps aggregates of simultaneous captures apart, although they
    // share a name.
    const AggregateDeviceDescription description{"VopraAudioTap", makeUUIDString(), true, false, {tapUID}};
    AudioObjectID device = 0;
    const OSStatus status = AudioHardwareCreateAggregateDevice(platform, description, &device);
    if (status != noErr || device == 0) throw AudioError::systemAudioNotAvailable();
    return device;
}

std::optional<double> SystemAudioCapture::getDeviceNominalSampleRate(AudioObjectID deviceID) const {
    double rate = 0;
    if (AudioObjectGetPropertyData(platform, deviceID, globalAddress(kAudioDevicePropertyNominalSampleRate),
                                   rate) != noErr ||
        !(rate > 0)) {
        return std::nullopt;
    }
    return rate;
}

// Goes through the default output device, where an ID of 0 means there is none, and reports that
// device's nominal rate.
std::optional<double> SystemAudioCapture::getSystemOutputSampleRate() const {
    uint32_t device = 0;
    if (AudioObjectGetPropertyData(platform, kAudioObjectSystemObject,
                                   globalAddress(kAudioHardwarePropertyDefaultOutputDevice),
                                   device) != noErr ||
        device == 0) {
        return std::nullopt;
    }
    return getDeviceNominalSampleRate(device);
}

// --- per I/O cycle (real-time thread) ------------------------------------------------------------

OSStatus SystemAudioCapture::ioCycle(AudioObjectID, const AudioBufferList* input, const AudioTimeStamp* time,
                                     void* clientData) noexcept {
    // Runs under the device's timing, so this function itself takes no lock and prints nothing. A
    // cycle it cannot use is skipped with noErr. It is noexcept: an exception from here would end
    // the program.
    if (!clientData) return noErr;
    auto* state = static_cast<IOState*>(clientData);
    if (!input || input->mNumberBuffers == 0 || !input->mBuffers) return noErr;
    // Only the first buffer is read, and its channels are taken as interleaved floats.
    const AudioBufferListEntry& buffer = input->mBuffers[0];
    if (!buffer.mData || buffer.mDataByteSize == 0) return noErr;

    // The acquire pairs with the store made at the start, so a cycle that sees the pointer also
    // sees a fully built feed.
    CaptureFeed* feed = state->feed.load(std::memory_order_acquire);
    if (!feed) return noErr;
    // A channel count of 0 is treated as 1, which keeps the division below valid.
    const uint32_t channels = std::max<uint32_t>(buffer.mNumberChannels, 1);
    // For 4096 bytes in two channels: 4096 / 4 / 2 = 512 frames. An incomplete frame at the end is
    // dropped by the integer division.
    const size_t frames = buffer.mDataByteSize / sizeof(float) / channels;
    const auto* data = static_cast<const float*>(buffer.mData);
    const double rate = state->sampleRate.load(std::memory_order_relaxed);
    const double now = state->clock->now();
    // The device's sample position in seconds, for example 96000 / 48000 = 2.0. The clock reading
    // replaces it when there is no time stamp, no positive rate or a NaN position.
    double timestamp = rate > 0 && time ? time->mSampleTime / rate : now;
    if (std::isnan(timestamp)) timestamp = now;
    if (channels == 1) {
        feed->push(frames, rate, timestamp, now, [=](size_t i) { return data[i]; });
    } else {
        // Averaging instead of summing keeps the mix within the range of its inputs: 0.5 and 0.25
        // give 0.375.
        feed->push(frames, rate, timestamp, now, [=](size_t frame) {
            float sum = 0;
            for (uint32_t c = 0; c < channels; ++c)
                sum += data[frame * channels + c];
            return sum / float(channels);
        });
    }
    return noErr;
}

// --- stop ----------------------------------------------------------------------------------------

void SystemAudioCapture::stopOnStrand() {
    // A failed start has already cleaned up after itself, so there is nothing to take down unless
    // a start was completed.
    if (!isCapturing) return;
    printErr("[SystemAudioCapture] stopCapture: begin");
    // The device is stopped first, then the registration, the aggregate and the tap go, each
    // before the thing it depends on.
    if (ioProcID && aggregateDeviceID != 0) {
        printErr("[SystemAudioCapture] stopCapture: AudioDeviceStop...");
        AudioDeviceStop(platform, aggregateDeviceID, ioProcID); // no cycle runs after this
        printErr("[SystemAudioCapture] stopCapture: AudioDeviceDestroyIOProcID...");
        AudioDeviceDestroyIOProcID(platform, aggregateDeviceID, ioProcID);
        ioProcID = nullptr;
    }
    if (aggregateDeviceID != 0) {
        printErr("[SystemAudioCapture] stopCapture: destroyAggregateDevice...");
        AudioHardwareDestroyAggregateDevice(platform, aggregateDeviceID);
        printErr("[SystemAudioCapture] stopCapture: aggregate device destroyed");
        aggregateDeviceID = 0;
    }
    if (tapID != 0) {
        printErr("[SystemAudioCapture] stopCapture: destroying process tap...");
        // The capture keeps no binding of its own, so it is looked up again for the provider.
        if (const auto api = ProcessTapAPI::shared(platform); api->destroyFunction)
            api->destroyFunction(tapID);
        printErr("[SystemAudioCapture] stopCapture: process tap destroyed");
        tapID = 0;
    }
    // Only after the device has stopped: clearing the pointer earlier would not hold back a cycle
    // that had already loaded it and was still pushing into the feed.
    io->feed.store(nullptr);
    if (feed) {
        feed->finish(); // cycles before the stop still reach the consumer
        feed.reset();
    }
    audioCallback = nullptr;
    // From here a new stream can start capture again, with a new tap, device and feed.
    isCapturing = false;
    printErr("[SystemAudioCapture] stopCapture: done");
}

// --- permission ----------------------------------------------------------------------------------

AudioPermissionStatus SystemAudioCapture::permissionStatus(int privacyStatus) {
    if (privacyStatus == 0) return AudioPermissionStatus::granted;
    if (privacyStatus == 1) return AudioPermissionStatus::denied;
    // Every other value lands here, including the 2 that TCCHelper gives for unknown.
    return AudioPermissionStatus::notDetermined;
}

asio::awaitable<AudioPermissionStatus> SystemAudioCapture::permissionStatus(const Platform& platform) {
    const int status = co_await TCCHelper::audioCapturePermissionStatus(platform);
    co_return permissionStatus(status);
}

// Settles the question from the preflight when it can, and builds a real tap only when the answer
// is unknown.
asio::awaitable<AudioPermissionStatus> SystemAudioCapture::requestPermission(const Platform& platform) {
    const int status = co_await TCCHelper::audioCapturePermissionStatus(platform);
    if (status == 0) co_return AudioPermissionStatus::granted;
    if (status == 1) co_return AudioPermissionStatus::denied;

    const auto api = ProcessTapAPI::shared(platform);
    // Both functions are required, because the probe calls destroyFunction without testing it.
    if (!api->createFunction || !api->destroyFunction) co_return AudioPermissionStatus::notDetermined;
    const auto [description, uuid] = api->createTapDescriptionWithUUID();
    if (!description) co_return AudioPermissionStatus::notDetermined;
    // A device that started counts as granted, whatever the preflight says.
    if (probeDeviceStart(platform, *api, *description, uuid)) co_return AudioPermissionStatus::granted;
    // The answer may have changed while the probe ran, so it is read again; if it is still
    // unknown, the result is notDetermined.
    const int after = co_await TCCHelper::audioCapturePermissionStatus(platform);
    co_return permissionStatus(after);
}

namespace {
// The probe needs a registered procedure to start the device but has no use for the audio, hence
// also the null client data.
OSStatus silentCycle(AudioObjectID, const AudioBufferList*, const AudioTimeStamp*, void*) {
    return noErr;
}
} // namespace

// Builds the chain in the same order as a real start, but with local IDs only, so no capture's
// state is touched. Each early return releases what exists by then, and failures come back as
// false, not as exceptions.
bool SystemAudioCapture::probeDeviceStart(const Platform& platform, const ProcessTapAPI& api,
                                          const CATapDescription& description,
                                          const std::optional<std::string>& uuid) {
    AudioObjectID tap = 0;
    if (api.createFunction(description, &tap) != noErr || tap == 0) return false;
    std::optional<std::string> tapUID = getTapUIDStatic(platform, tap);
    if (!tapUID) tapUID = uuid;
    if (!tapUID) tapUID = ProcessTapAPI::extractUUID(description);
    if (!tapUID) {
        api.destroyFunction(tap);
        return false;
    }
    const AggregateDeviceDescription probe{"VopraPermissionCheck", makeUUIDString(), true, false, {*tapUID}};
    AudioObjectID device = 0;
    if (AudioHardwareCreateAggregateDevice(platform, probe, &device) != noErr || device == 0) {
        api.destroyFunction(tap);
        return false;
    }
    AudioDeviceIOProcID registration = nullptr;
    if (AudioDeviceCreateIOProcID(platform, device, &silentCycle, nullptr, &registration) != noErr ||
        !registration) {
        AudioHardwareDestroyAggregateDevice(platform, device);
        api.destroyFunction(tap);
        return false;
    }
    // The result is kept and judged last, so the teardown runs in full whether or not the device
    // started.
    const OSStatus started = AudioDeviceStart(platform, device, registration);
    AudioDeviceStop(platform, device, registration);
    AudioDeviceDestroyIOProcID(platform, device, registration);
    AudioHardwareDestroyAggregateDevice(platform, device);
    api.destroyFunction(tap);
    return started == noErr;
}

} // namespace vopra

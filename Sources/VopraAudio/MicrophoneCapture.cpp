/*
 * Runs the microphone side of a recording: binds the engine's input node to the default input
 * device, taps it and pushes each tapped buffer as mono into a CaptureFeed. Public coroutines hop
 * onto the capture's strand, where start, stop, device-change restarts and the watchdog all touch
 * the same state without locks. The tap thread shares only a TapContext with them. A device change
 * and a silent tap end in the same place, a debounced restart that stops, waits, builds a new
 * engine and starts again with the kept consumer. Stopping halts the engine before it finishes the
 * feed, so nothing is pushed to a finished feed.
 */
#include "MicrophoneCapture.h"

#include "Output.h"
#include "Platform/Platform.h"

#include <charconv>
#include <cstdio>

namespace vopra {

namespace {

constexpr AudioObjectPropertyAddress defaultInputAddress{kAudioHardwarePropertyDefaultInputDevice,
                                                         kAudioObjectPropertyScopeGlobal,
                                                         kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress defaultOutputAddress{kAudioHardwarePropertyDefaultOutputDevice,
                                                          kAudioObjectPropertyScopeGlobal,
                                                          kAudioObjectPropertyElementMain};

// Reads one of the system object's default-device properties. A failed read and the ID 0, which
// stands for no device, both come back as nullopt, so callers have one case to test.
std::optional<AudioObjectID> readDeviceID(const Platform& platform,
                                          const AudioObjectPropertyAddress& address) {
    uint32_t device = 0;
    if (AudioObjectGetPropertyData(platform, kAudioObjectSystemObject, address, device) != noErr ||
        device == 0)
        return std::nullopt;
    return device;
}

} // namespace

std::string doubleDescription(double value) {
    char text[64];
    // Without a format argument `to_chars` writes the shortest text that reads back to the same
    // value. It adds no terminating null, so the string is built from the end pointer it returns.
    auto result = std::to_chars(text, text + sizeof(text), value);
    std::string out(text, result.ptr);
    // Whole numbers come out bare and get the suffix: 48000 gives "48000", then "48000.0". Text
    // with a point, an exponent, "nan" or "inf" holds one of the searched characters and stays as
    // it is, such as "44100.5".
    if (out.find_first_of(".eni") == std::string::npos) out += ".0";
    return out;
}

// The parameter is moved from in the first initializer, so the later ones read `this->platform`.
// That relies on `platform` being declared before the members built from it. `feedStrand` is a
// strand of this capture's own until `feedOn` replaces it.
MicrophoneCapture::MicrophoneCapture(Platform platform, AudioFormat format)
    : platform(std::move(platform)), strand(makeStrand(this->platform.deviceExecutor)),
      clock(this->platform.clock), engine(this->platform.makeEngine()), outputFormat(format),
      feedStrand(makeStrand(this->platform.audioExecutor)) {}

// --- public operations ---------------------------------------------------------------------------

std::shared_ptr<MicrophoneCapture::Stream> MicrophoneCapture::stream() {
    // Returns before capture has begun: the start is posted to the strand, and a start that throws
    // shows up as the stream's end. Both member functions are private, which is why the template
    // is a friend.
    return openCaptureStream(shared_from_this(), strand, &MicrophoneCapture::startOnStrand,
                             &MicrophoneCapture::stopCapture);
}

asio::awaitable<void> MicrophoneCapture::startCapture(BufferCallback onBuffer) {
    auto body = [this, &onBuffer]() -> asio::awaitable<void> {
        // The wrapper drops the arrival time, which this kind of callback does not take. It copies
        // `onBuffer`, since it outlives this coroutine and its parameter.
        startOnStrand([onBuffer](const AudioBuffer& buffer, double) { onBuffer(buffer); });
        co_return;
    };
    co_await runOn(strand, body);
}

asio::awaitable<void> MicrophoneCapture::stopCapture() {
    auto body = [this]() -> asio::awaitable<void> {
        // Counted even when nothing is being captured, because a restart between two attempts has
        // capture off and can notice the stop only through this number.
        ++stopRequests;
        // Taken before `stopOnStrand`, which resets `feed`. The wait below needs it to return only
        // after the last blocks were handed on.
        const auto last = feed;
        stopOnStrand();
        if (last) co_await last->finished(); // what the tap wrote has reached the consumer
    };
    co_await runOn(strand, body);
}

asio::awaitable<bool> MicrophoneCapture::capturing() {
    // The flag is a plain bool, so it is read on the strand that writes it.
    auto body = [this]() -> asio::awaitable<bool> { co_return isCapturing; };
    co_return co_await runOn(strand, body);
}

AudioPermissionStatus MicrophoneCapture::permissionStatus(AVAuthorizationStatus status) {
    switch (status) {
    case AVAuthorizationStatusNotDetermined:
        return AudioPermissionStatus::notDetermined;
    case AVAuthorizationStatusRestricted:
        return AudioPermissionStatus::restricted;
    case AVAuthorizationStatusDenied:
        return AudioPermissionStatus::denied;
    case AVAuthorizationStatusAuthorized:
        return AudioPermissionStatus::granted;
    // A status value outside the four known ones counts as denied, so that it is never taken for a
    // permission.
    default:
        return AudioPermissionStatus::denied;
    }
}

asio::awaitable<AudioPermissionStatus> MicrophoneCapture::permissionStatus(const Platform& platform) {
    // Held in the coroutine's own frame, so the call does not go through the `platform` reference
    // again once it is suspended.
    auto provider = platform.privacy;
    const AVAuthorizationStatus status = co_await provider->authorizationStatusForAudio();
    co_return permissionStatus(status);
}

asio::awaitable<AudioPermissionStatus> MicrophoneCapture::requestPermission(const Platform& platform) {
    auto provider = platform.privacy;
    const AVAuthorizationStatus status = co_await provider->requestRecordPermission();
    co_return permissionStatus(status);
}

std::vector<AudioDevice> MicrophoneCapture::listDevices(const Platform& platform) {
    auto provider = platform.privacy;
    const auto defaultDevice = provider->defaultAudioCaptureDevice();
    std::vector<AudioDevice> devices;
    for (const auto& device : provider->audioCaptureDevices()) {
        // Devices are matched by unique ID. With no default device none of the entries is marked.
        const bool isDefault = defaultDevice && defaultDevice->uniqueID == device.uniqueID;
        devices.push_back(AudioDevice{device.uniqueID, device.localizedName, isDefault, true});
    }
    return devices;
}

// --- start and stop ------------------------------------------------------------------------------

void MicrophoneCapture::startOnStrand(const Consumer& onBuffer) {
    // A second start while capturing keeps the first consumer and ignores the new one.
    if (isCapturing) return;
    // Kept as a member because a restart has to hand the same consumer to the next start.
    onBufferCallback = onBuffer;
    logDeviceDiagnostics();

    auto& inputNode = engine->inputNode();
    // Binding the device is best effort. Without a default device, without an audio unit or after
    // a refused property, the start goes on with whatever input the engine's node has.
    if (auto device = getSystemDefaultInputDeviceID()) {
        if (auto* unit = inputNode.audioUnit()) {
            const OSStatus status = AudioUnitSetProperty(*unit, kAudioOutputUnitProperty_CurrentDevice,
                                                         kAudioUnitScope_Global, 0, *device);
            if (status == noErr) {
                printOut("[MicrophoneCapture] Set input device to ID: " + std::to_string(*device) + " (" +
                         getDeviceName(*device).value_or("unknown") + ")");
                // Recorded only after the unit accepted the device. `performDeviceRestart`
                // compares the new default with it to tell a real change from a repeated
                // notification.
                currentDeviceID = *device;
            } else {
                printOut("[MicrophoneCapture] Failed to set input device: " + std::to_string(status));
            }
        }
    }
    // Done before the engine is prepared and the node's format is read below, so that both come
    // after any change of the unit's rate. The result is 0 when the hardware rate could not be
    // found out.
    const double hardwareRate = alignAudioUnitToHardware(inputNode, currentDeviceID);
    engine->prepare();

    const AVAudioFormat format = inputNode.outputFormatForBus(0);
    // The node's own format wins and the hardware rate is the fallback. If both are unusable the
    // start fails here, before a feed or a tap exists; the negated comparison also catches NaN.
    const double captureRate = format.sampleRate > 0 ? format.sampleRate : hardwareRate;
    if (!(captureRate > 0)) throw AudioError::deviceUnavailable();
    if (hardwareRate > 0 && format.sampleRate > 0 && hardwareRate != format.sampleRate) {
        printOut("[MicrophoneCapture] Note: HW nominal rate (" + doubleDescription(hardwareRate) +
                 "Hz) differs from engine format (" + doubleDescription(format.sampleRate) + "Hz)");
    }

    std::weak_ptr<MicrophoneCapture> weak = weak_from_this();
    const CaptureFeed::Diagnostics diagnostics{
        [](size_t frames) {
            printOut("[MicrophoneCapture] Capture fell behind: " + std::to_string(frames) +
                     " frames dropped");
        },
        [](const std::string& error) { printOut("[MicrophoneCapture] Resampling error: " + error); }};
    // Sized in frames at the capture rate, not the output rate, as the ring holds unconverted
    // blocks: 48000 Hz times 5 s is 240000 frames. Each start makes a new feed but keeps the same
    // wake-ups and side.
    feed = CaptureFeed::start(feedStrand, outputFormat, size_t(captureRate * ringSeconds), onBufferCallback,
                              diagnostics, wakeUps, wakeSide);
    // The tap gets its own copies of the shared pointers, so its thread never reads members that
    // the strand may be changing.
    TapContext context{weak, clock, feed, lastBufferTime};
    // Asks for about 20 ms per buffer, 960 frames at 48000 Hz. `deliver` uses the length each
    // buffer really has.
    inputNode.installTapOnBus(0, uint32_t(captureRate * tapBufferSeconds), std::nullopt,
                              [context](const AVAudioPCMBuffer& buffer, const AVAudioTime& when) {
                                  deliver(context, buffer, when);
                              });
    tapInstalled = true;

    try {
        engine->start(); // its error reaches the caller as it is
    } catch (...) {
        feed->finish(); // the other source of a session no longer waits for this one
        feed.reset();
        throw;
    }
    // Set only once the engine runs. The listener and the watchdog follow it, so a start that
    // throws has launched neither.
    isCapturing = true;
    registerDefaultDeviceListener();
    startWatchdog();
}

// Ends capture and forgets the consumer; it may be called at any time on the strand. It leaves
// `stopRequests` alone, so that the restart, which calls it too, does not mistake its own stop for
// a caller's.
void MicrophoneCapture::stopOnStrand() {
    // After failed restarts capture is off but still follows the default device: that ends here too.
    unregisterDefaultDeviceListener();
    if (!isCapturing) {
        onBufferCallback = nullptr;
        return;
    }
    if (watchdogTask) {
        // Only raises a flag. The watchdog's coroutine ends by itself when it next wakes and looks
        // at it.
        watchdogTask->cancel();
        watchdogTask.reset();
    }
    // The tap goes first and the engine stops next; only then is the feed finished, since `finish`
    // expects a producer that has stopped for good.
    if (tapInstalled) {
        engine->inputNode().removeTapOnBus(0);
        tapInstalled = false;
    }
    engine->stop(); // no tap block runs after this
    engine->reset();
    if (feed) {
        feed->finish(); // what the tap wrote before the stop still reaches the consumer
        feed.reset();
    }
    isCapturing = false;
    onBufferCallback = nullptr;
}

// --- per buffer (tap thread) ---------------------------------------------------------------------

void MicrophoneCapture::deliver(const TapContext& context, const AVAudioPCMBuffer& buffer,
                                const AVAudioTime& when) noexcept {
    // Runs on the tap thread for each buffer. Once the capture is gone its buffers are dropped;
    // the check takes no strong reference, so the capture is not destroyed on this thread by it.
    if (context.owner.expired()) return;
    const uint32_t channels = buffer.format().channelCount;
    const float* const* data = buffer.floatChannelData();
    if (channels == 0 || !data || !data[0]) return;

    const uint32_t n = buffer.frameLength();
    const double rate = buffer.format().sampleRate;
    const double now = context.clock->now();
    // Host time is taken as nanoseconds, so 2500000000 becomes 2.5 s. A buffer with no host time
    // is stamped with its arrival instead.
    const double timestamp = when.hostTime != 0 ? double(when.hostTime) / 1e9 : now;
    const float* first = data[0];
    // Stereo is averaged, so samples 0.2 and 0.6 give 0.4. Channels beyond the second are ignored,
    // and halving the sum keeps two full-scale channels within range.
    if (channels >= 2) {
        const float* second = data[1];
        context.feed->push(n, rate, timestamp, now, [=](size_t i) { return (first[i] + second[i]) * 0.5f; });
    } else {
        context.feed->push(n, rate, timestamp, now, [=](size_t i) { return first[i]; });
    }
    // Stores the arrival reading, not the buffer's timestamp, because the watchdog subtracts it
    // from the same clock. Relaxed order is enough: the number stands alone and announces no other
    // data.
    context.lastBufferTime->store(now, std::memory_order_relaxed);
}

// --- default device ------------------------------------------------------------------------------

void MicrophoneCapture::registerDefaultDeviceListener() {
    // Makes repeated calls harmless: there is at most one listener per capture.
    if (defaultDeviceListenerBlock) return;
    std::weak_ptr<MicrophoneCapture> weak = weak_from_this();
    Executor executor = strand;
    defaultDeviceListenerBlock = makeListenerBlock([weak, executor](uint32_t,
                                                                    const AudioObjectPropertyAddress*) {
        // The notification does no work itself but moves to the strand, and holds the capture
        // weakly so that a registered listener does not keep it alive.
        spawnDetached(executor, weak, [](std::shared_ptr<MicrophoneCapture> self) -> asio::awaitable<void> {
            self->handleDefaultDeviceChange();
            co_return;
        });
    });
    const OSStatus status = AudioObjectAddPropertyListenerBlock(
        platform, kAudioObjectSystemObject, defaultInputAddress, defaultDeviceListenerBlock);
    if (status != noErr)
        printOut("[MicrophoneCapture] Failed to add default device listener: " + std::to_string(status));
}

void MicrophoneCapture::unregisterDefaultDeviceListener() {
    if (!defaultDeviceListenerBlock) return;
    AudioObjectRemovePropertyListenerBlock(platform, kAudioObjectSystemObject, defaultInputAddress,
                                           defaultDeviceListenerBlock);
    defaultDeviceListenerBlock.reset();
}

void MicrophoneCapture::handleDefaultDeviceChange() {
    printOut("[MicrophoneCapture] Default input device changed");
    // The latest change wins. With changes at 0 and 200 ms, the first task wakes at 300 ms, finds
    // itself cancelled and leaves; the second restarts at 500 ms.
    if (deviceChangeDebounceTask) deviceChangeDebounceTask->cancel();
    TaskHandle task;
    deviceChangeDebounceTask = task;
    // Holds the capture weakly while it sleeps.
    auto debounce = [weak = weak_from_this(), clock = clock, task]() -> asio::awaitable<void> {
        co_await clock->sleep(debounceDelay);
        auto self = weak.lock();
        // The flag is looked at once, after the sleep. A restart already under way is not ended by
        // a later cancel, only by `stopCapture`.
        if (!self || task.cancelled->load()) co_return;
        co_await self->performDeviceRestart();
    };
    asio::co_spawn(strand, std::move(debounce),
                   reportFailureOf("MicrophoneCapture", "device-change restart"));
}

asio::awaitable<void> MicrophoneCapture::performDeviceRestart() {
    const auto device = getSystemDefaultInputDeviceID();
    // Both IDs must be known and equal for the change to be ignored. An unreadable default or a
    // forgotten current device leads to a restart.
    if (device && currentDeviceID && *device == *currentDeviceID) co_return;
    printOut("[MicrophoneCapture] Input device changed, restarting capture...");
    // No consumer means capture was stopped during the debounce, so there is nothing to restart.
    if (!onBufferCallback) co_return;
    // A copy, because `stopOnStrand` clears the member.
    const Consumer consumer = onBufferCallback;
    // This also removes the default-device listener, which comes back when a start succeeds or
    // when the attempts run out.
    stopOnStrand();
    const uint64_t stopsBefore = stopRequests;

    std::exception_ptr lastError;
    // Each attempt sleeps first, so the four begin after waits of 0.2, 0.5, 1 and 2 s, 3.7 s of
    // waiting in all. The strand is free during the sleeps, which is how a stop can get in.
    for (const auto delay : restartDelays) {
        co_await clock->sleep(delay);
        // A stop that came meanwhile wins: nobody would consume what a new start captured.
        if (stopRequests != stopsBefore) co_return;
        // A new engine for each attempt, so that no tap or device setting from the previous one
        // carries over.
        engine = platform.makeEngine();
        try {
            startOnStrand(consumer);
            printOut("[MicrophoneCapture] Capture restarted on new device");
            retryCount = 0;
            co_return;
        } catch (...) {
            lastError = std::current_exception();
        }
    }
    printOut("[MicrophoneCapture] Failed to restart after " + std::to_string(std::size(restartDelays)) +
             " attempts: " + describeFailure(lastError));
    // Capture stays off, but the next default-device change tries again with the kept consumer: a sound
    // server back after a longer outage, or a microphone plugged in, must not leave the recording without
    // its microphone for good. Capture is on no device now, so the one that comes back counts as a change.
    currentDeviceID.reset();
    onBufferCallback = consumer;
    registerDefaultDeviceListener();
}

// --- watchdog ------------------------------------------------------------------------------------

void MicrophoneCapture::startWatchdog() {
    if (watchdogTask) watchdogTask->cancel();
    // Silence is counted from this start, not from a buffer of an earlier run. If no buffer comes
    // at all, the first check after 5 s sees 5 s of silence, over the limit of 2 s.
    lastBufferTime->store(clock->now(), std::memory_order_relaxed);
    TaskHandle task;
    watchdogTask = task;
    auto watch = [weak = weak_from_this(), clock = clock, task]() -> asio::awaitable<void> {
        co_await clock->sleep(watchdogFirstCheck);
        while (!task.cancelled->load()) {
            {
                // The strong reference lives only for this block. Held across the sleep below, it
                // would keep a dropped capture alive for as long as the watchdog runs.
                auto self = weak.lock();
                if (!self) co_return;
                self->checkAudioActivity();
            }
            co_await clock->sleep(watchdogPeriod);
        }
    };
    asio::co_spawn(strand, std::move(watch), reportFailureOf("MicrophoneCapture", "watchdog"));
}

void MicrophoneCapture::checkAudioActivity() {
    if (!isCapturing) return;
    const double silence = clock->now() - lastBufferTime->load(std::memory_order_relaxed);
    if (silence > silenceThresholdSeconds) {
        char seconds[32];
        std::snprintf(seconds, sizeof(seconds), "%.1f", silence);
        printOut(std::string("[MicrophoneCapture] Watchdog: No audio for ") + seconds + "s — restarting");
        // At the limit the watchdog gives up: the stop also drops the consumer and the listener,
        // so capture stays off until a caller starts it again.
        if (retryCount >= maxRetries) {
            printOut("[MicrophoneCapture] Watchdog: Max retries reached");
            stopOnStrand();
            return;
        }
        ++retryCount;
        // Forgetting the device makes the restart go ahead whatever the default is.
        spawnDetached(strand, weak_from_this(),
                      [](std::shared_ptr<MicrophoneCapture> self) -> asio::awaitable<void> {
                          // Goes through the same debounce as a real device change, so the two
                          // close together make one restart.
                          self->currentDeviceID.reset();
                          self->handleDefaultDeviceChange();
                          co_return;
                      });
    } else if (retryCount > 0) {
        // Buffers are arriving again, so earlier retries no longer count towards the limit.
        retryCount = 0;
    }
}

// --- device helpers ------------------------------------------------------------------------------

std::optional<AudioObjectID> MicrophoneCapture::getSystemDefaultInputDeviceID() const {
    return readDeviceID(platform, defaultInputAddress);
}

std::optional<AudioObjectID> MicrophoneCapture::getSystemDefaultOutputDeviceID() const {
    return readDeviceID(platform, defaultOutputAddress);
}

std::optional<std::string> MicrophoneCapture::getDeviceName(AudioObjectID device) const {
    std::string name;
    if (AudioObjectGetPropertyData(platform, device, {kAudioObjectPropertyName}, name) != noErr)
        return std::nullopt;
    return name;
}

// Unknown codes are shown both ways, as hex and as four characters from the highest byte down,
// with '?' for unprintable bytes: 0x61626301 gives "0x61626301 (abc?)".
std::string MicrophoneCapture::transportName(uint32_t code) {
    switch (code) {
    case kAudioDeviceTransportTypeBuiltIn:
        return "built-in";
    case kAudioDeviceTransportTypeUSB:
        return "usb";
    case kAudioDeviceTransportTypeBluetooth:
        return "bluetooth";
    case kAudioDeviceTransportTypeBluetoothLE:
        return "bluetooth-le";
    case kAudioDeviceTransportTypeVirtual:
        return "virtual";
    case kAudioDeviceTransportTypeAggregate:
        return "aggregate";
    default:
        break;
    }
    char hex[16];
    std::snprintf(hex, sizeof(hex), "%x", code);
    std::string characters;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = uint8_t(code >> shift);
        characters.push_back(byte >= 32 && byte <= 126 ? char(byte) : '?');
    }
    return std::string("0x") + hex + " (" + characters + ")";
}

std::optional<std::string> MicrophoneCapture::getTransportTypeName(AudioObjectID device) const {
    uint32_t code = 0;
    if (AudioObjectGetPropertyData(platform, device, {kAudioDevicePropertyTransportType}, code) != noErr)
        return std::nullopt;
    return transportName(code);
}

void MicrophoneCapture::logDeviceDiagnostics() const {
    auto describe = [this](std::optional<AudioObjectID> device) {
        // A device whose name cannot be read also prints as "none", but with its real ID; a
        // missing device prints ID 0 and transport "unknown".
        const std::string name = device ? getDeviceName(*device).value_or("none") : "none";
        const std::string transport = device ? getTransportTypeName(*device).value_or("unknown") : "unknown";
        return "\"" + name + "\" (ID: " + std::to_string(device.value_or(0)) + ", transport: " + transport +
               ")";
    };
    printOut("[MicrophoneCapture] ═══ AUDIO DEVICES ═══");
    printOut("[MicrophoneCapture]   Input:  " + describe(getSystemDefaultInputDeviceID()));
    printOut("[MicrophoneCapture]   Output: " + describe(getSystemDefaultOutputDeviceID()));
    printOut("[MicrophoneCapture] ═══════════════════════");
}

// Returns the device's nominal rate, or 0 when there is no unit, no device or no usable rate.
// Where the unit's stream format has another rate, it is set to the nominal one; failing to read
// or set that format is not an error, and the nominal rate is still returned.
double MicrophoneCapture::alignAudioUnitToHardware(AVAudioInputNode& inputNode,
                                                   std::optional<AudioObjectID> deviceID) const {
    AudioUnit* unit = inputNode.audioUnit();
    if (!unit) return 0;
    const auto device = deviceID ? deviceID : getSystemDefaultInputDeviceID();
    if (!device) return 0;
    double nominal = 0;
    if (AudioObjectGetPropertyData(platform, *device, {kAudioDevicePropertyNominalSampleRate}, nominal) !=
            noErr ||
        !(nominal > 0)) {
        return 0;
    }
    AudioStreamBasicDescription current;
    if (AudioUnitGetProperty(*unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, current) !=
        noErr) {
        return nominal;
    }
    if (current.mSampleRate == nominal) return nominal;
    printOut("[MicrophoneCapture] AU output-scope rate (" + doubleDescription(current.mSampleRate) +
             "Hz) != HW nominal (" + doubleDescription(nominal) + "Hz), aligning");
    // Packed 32-bit float, one frame per packet. As the layout is non-interleaved, the 4 bytes per
    // frame and per packet cover one channel, whatever the channel count. That count is kept from
    // the current format, with 1 in place of 0.
    const AudioStreamBasicDescription aligned{nominal,
                                              kAudioFormatLinearPCM,
                                              kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked |
                                                  kAudioFormatFlagIsNonInterleaved,
                                              4,
                                              1,
                                              4,
                                              current.mChannelsPerFrame ? current.mChannelsPerFrame : 1,
                                              32,
                                              0};
    const OSStatus status =
        AudioUnitSetProperty(*unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, aligned);
    if (status == noErr) {
        printOut("[MicrophoneCapture] Aligned AU format to " + doubleDescription(nominal) + "Hz");
    } else {
        printOut("[MicrophoneCapture] Could not align AU format (err " + std::to_string(status) + ")");
    }
    return nominal;
}

} // namespace vopra

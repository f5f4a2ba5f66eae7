/*
 * Drives microphone capture against simulated devices, engines and a manual clock, and judges it
 * by the lines it prints, the buffers its consumer receives and the state of the simulated
 * engines. A test typically builds a Fixture, starts capture through a callback or a stream, then
 * switches the default input, delivers tap buffers or advances the clock. Capture work runs on the
 * fixture's main queue, so the queue has to be settled before a result is looked at. Restart
 * timing recurs throughout: a device change is debounced for 0.3 s, and the first restart attempt
 * follows 0.2 s after that.
 */
#include "MicrophoneCapture.h"

#include "AwaitSupport.h"
#include "Output.h"
#include "Support/SimulatedPlatform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

using namespace vopra;

namespace {

// These three mark the stages of a restart: a change was noticed, the debounce ended and capture
// stopped, a new engine runs. The tests count them by comparing whole lines, so the text must
// match the capture's output exactly.
const std::string changedLine = "[MicrophoneCapture] Default input device changed";
const std::string restartingLine = "[MicrophoneCapture] Input device changed, restarting capture...";
const std::string restartedLine = "[MicrophoneCapture] Capture restarted on new device";

// A capture over simulated hardware: a default microphone and speakers, engines the test feeds, and a
// clock that moves only in `advance`.
struct Fixture {
    // Declared before the simulation and the capture, which use its executor; members are
    // destroyed in reverse order, so the queue outlives both.
    asio::io_context mainQueue;
    SimulatedPlatform sim{mainQueue.get_executor()};
    AudioObjectID mic = 0;
    AudioObjectID speakers = 0;
    std::shared_ptr<MicrophoneCapture> capture;
    // Guards both `printed` and `received`, which are filled from callbacks and read by the tests
    // through copies.
    std::mutex mutex;
    std::vector<std::string> printed;
    std::vector<AudioBuffer> received;

    explicit Fixture(AudioFormat format = AudioFormat::standard,
                     SimulatedDevice device = {.name = "Built-in Mic"}) {
        // The devices and defaults are in place before the capture is built, so a test that simply
        // starts finds a default input and output.
        mic = sim.hardware->addDevice(device);
        speakers = sim.hardware->addDevice(
            {.name = "Speakers", .isInput = false, .isOutput = true, .transport = DeviceTransport::usb});
        sim.hardware->setDefaultInputDevice(mic);
        sim.hardware->setDefaultOutputDevice(speakers);
        // Installed before the capture exists, so nothing it prints is missed. Lines for other
        // streams than `out` are dropped and never show up in `lines()`.
        setOutputCaptureForTesting([this](OutputStream stream, std::string_view line) {
            std::lock_guard guard(mutex);
            if (stream == OutputStream::out) printed.emplace_back(line);
        });
        capture = std::make_shared<MicrophoneCapture>(sim.platformOn(mainQueue.get_executor()), format);
    }
    ~Fixture() {
        capture.reset();
        // A watchdog asleep on the simulated clock holds the clock from its coroutine frame, and the clock
        // holds the frame: wake it so it sees the capture gone and ends, instead of leaking the pair.
        sim.clock->advance(3600.0);
        // The handler holds `this`, so it must be gone before the fixture is. It is removed last
        // because the steps above may still print.
        setOutputCaptureForTesting(nullptr);
    }

    // An exception thrown by the task comes out of this call; the failed-start test relies on that
    // to catch the stream's error.
    template <class T> T await(asio::awaitable<T> task) { return awaitOn(mainQueue, std::move(task)); }
    // Delivers pending listeners and lets the capture's strand (on the main queue) run what they and the
    // clock started.
    void settle() { drainUntilIdle(mainQueue); }
    // Moves the clock deadline by deadline, settling after each.
    void advance(double seconds) {
        // Work already queued may be about to set a timer, so it runs before the clock is asked
        // for its next deadline.
        settle();
        while (true) {
            // One big jump would miss timers that are set by the work an earlier timer wakes. With
            // `advance(0.5)` after a device change, the loop steps 0.3 s to the end of the
            // debounce, settles so that the restart sets its 0.2 s delay, then steps 0.2 s to the
            // attempt.
            const double next = sim.clock->nextDeadlineIn();
            // A negative answer means that no deadline is pending. The 1e-9 lets in a deadline
            // that rounding has pushed just past the remaining time.
            if (next < 0 || next > seconds + 1e-9) break;
            sim.clock->advance(next);
            seconds -= next;
            settle();
        }
        // That tolerance can leave `seconds` a hair below zero; the clamp keeps the clock from
        // being moved backwards.
        sim.clock->advance(std::max(seconds, 0.0));
        settle();
    }
    // The callback keeps a pointer to the fixture and copies the buffer under the lock, so buffers
    // can be compared after the delivery has ended.
    MicrophoneCapture::BufferCallback collector() {
        return [this](const AudioBuffer& buffer) {
            std::lock_guard guard(mutex);
            received.push_back(buffer);
        };
    }
    void start() { await(capture->startCapture(collector())); }
    bool capturing() { return await(capture->capturing()); }
    // One tap buffer on the newest engine; then lets the capture note that audio flowed.
    bool deliver(const std::vector<std::vector<float>>& channels, uint64_t hostTime = 0) {
        // Needs an engine to exist already. After a restart the newest engine is the one in use,
        // so tests need not fetch it again.
        const bool delivered = sim.engines->latest()->deliver(channels, hostTime);
        settle();
        return delivered;
    }
    // Zero samples still count as audio for the watchdog, which looks at whether buffers arrive
    // and not at how loud they are.
    bool deliverSilence(size_t frames = 320) { return deliver({std::vector<float>(frames, 0.0f)}); }
    // Capturing, then every restart fails after the default input becomes `device` (0: none), until the
    // capture gives up.
    void failEveryRestartAfterSwitchingTo(AudioObjectID device) {
        // Starting comes before the failures are switched on, so the first start succeeds and only
        // the restarts fail. A count of -1 makes every later start fail until `failStarts(0, "")`
        // lifts it.
        start();
        sim.engines->failStarts(-1, "no device");
        sim.hardware->setDefaultInputDevice(device);
        // Long enough for the 0.3 s debounce and the four attempts, the last of which comes 3.7 s
        // after it: 4.0 s in all.
        advance(10);
        // A failed ASSERT returns from this helper but not from the test that called it, which is
        // why the callers check `HasFatalFailure()` next.
        ASSERT_EQ(count(gaveUpLine), 1u);
        ASSERT_FALSE(capturing());
    }
    // The ending "no device" is the message handed to `failStarts` above; the two have to change
    // together.
    static constexpr const char* gaveUpLine =
        "[MicrophoneCapture] Failed to restart after 4 attempts: Failed to start audio engine: no device";
    std::vector<std::string> lines() {
        std::lock_guard guard(mutex);
        return printed;
    }
    std::vector<AudioBuffer> buffers() {
        std::lock_guard guard(mutex);
        return received;
    }
    size_t count(const std::string& line) {
        auto all = lines();
        return size_t(std::count(all.begin(), all.end(), line));
    }
    // Counts the engines running now, not those that were ever started: a stopped engine stays in
    // the list but is not counted.
    size_t startedEngines() {
        size_t started = 0;
        for (const auto& engine : sim.engines->engines()) {
            if (engine->isRunning()) ++started;
        }
        return started;
    }
};

// Rising values make lost or reordered samples visible: `ramp(320, 0.001f)` runs from 0 to about
// 0.319.
std::vector<float> ramp(size_t n, float scale) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = scale * float(i);
    return x;
}

} // namespace

TEST(MicrophoneCapture, StartPrintsTheDevicesAndPointsTheEngineAtTheDefaultInput) {
    Fixture f(AudioFormat::standard, {.name = "Built-in Mic", .nominalSampleRate = 44100});
    f.start();
    EXPECT_TRUE(f.capturing());
    const std::string id = std::to_string(f.mic);
    // The whole output is compared, so an extra line or a different order fails too. The later
    // check for five lines relies on this being everything a start prints here.
    EXPECT_EQ(f.lines(),
              (std::vector<std::string>{
                  "[MicrophoneCapture] ═══ AUDIO DEVICES ═══",
                  "[MicrophoneCapture]   Input:  \"Built-in Mic\" (ID: " + id + ", transport: built-in)",
                  "[MicrophoneCapture]   Output: \"Speakers\" (ID: " + std::to_string(f.speakers) +
                      ", transport: usb)",
                  "[MicrophoneCapture] ═══════════════════════",
                  "[MicrophoneCapture] Set input device to ID: " + id + " (Built-in Mic)",
              }));
    auto engine = f.sim.engines->latest();
    EXPECT_EQ(engine->currentDevice(), f.mic);
    EXPECT_EQ(engine->tapBufferSize(), 882u); // 0.02 s at 44100 Hz
    EXPECT_EQ(
        f.sim.hardware->listenerCount(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice),
        1u);

    // A second start keeps the first consumer and prints nothing.
    std::vector<AudioBuffer> second;
    f.await(f.capture->startCapture([&second](const AudioBuffer& b) { second.push_back(b); }));
    ASSERT_TRUE(f.deliverSilence(882));
    EXPECT_EQ(f.buffers().size(), 1u);
    EXPECT_TRUE(second.empty());
    EXPECT_EQ(f.lines().size(), 5u);
    EXPECT_EQ(f.sim.engines->engines().size(), 1u);
}

TEST(MicrophoneCapture, DeviceDumpWithoutDevicesAndRateNotes) {
    Fixture f;
    // Two gaps at once: no default output gives the name "none" with ID 0, and an input whose
    // transport cannot be read is still listed, as "unknown".
    f.sim.hardware->setDefaultOutputDevice(0);
    f.sim.hardware->failProperty(f.mic, kAudioDevicePropertyTransportType,
                                 kAudioHardwareUnknownPropertyError);
    f.sim.engines->setOutputFormat(AVAudioFormat{AVAudioCommonFormat::pcmFormatFloat32, 44100, 1, false});
    f.start();
    auto lines = f.lines();
    // The later checks index into the lines: 0 to 3 are the device block, 4 is the "Set input
    // device" line and 5 the rate note. The assertion keeps those indexes in range.
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[1], "[MicrophoneCapture]   Input:  \"Built-in Mic\" (ID: " + std::to_string(f.mic) +
                            ", transport: unknown)");
    EXPECT_EQ(lines[2], "[MicrophoneCapture]   Output: \"none\" (ID: 0, transport: unknown)");
    EXPECT_EQ(lines[5],
              "[MicrophoneCapture] Note: HW nominal rate (48000.0Hz) differs from engine format (44100.0Hz)");
    EXPECT_EQ(f.sim.engines->latest()->tapBufferSize(), 882u); // the engine format's rate
}

TEST(MicrophoneCapture, TransportNames) {
    struct Case {
        uint32_t code;
        const char* name;
    };
    for (const auto& c :
         {Case{kAudioDeviceTransportTypeBuiltIn, "built-in"}, Case{kAudioDeviceTransportTypeUSB, "usb"},
          Case{kAudioDeviceTransportTypeBluetooth, "bluetooth"},
          Case{kAudioDeviceTransportTypeBluetoothLE, "bluetooth-le"},
          Case{kAudioDeviceTransportTypeVirtual, "virtual"},
          Case{kAudioDeviceTransportTypeAggregate, "aggregate"}, Case{fourCC("hdmi"), "0x68646d69 (hdmi)"},
          Case{0x00000A7Fu, "0xa7f (???\?)"}, Case{0x41000020u, "0x41000020 (A?? )"}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MicrophoneCapture::transportName(c.code), c.name);
    }
}

TEST(MicrophoneCapture, AlignsTheInputUnitToTheNominalRate) {
    Fixture f;
    // The device's rate moves after the unit took its format: the next start aligns the unit.
    f.start();
    // Stopping and starting again reuses the same engine, unlike a restart after a device change,
    // which makes a new one. That is why the `engine` fetched below can be checked after the
    // second start.
    f.await(f.capture->stopCapture());
    f.sim.hardware->setNominalSampleRate(f.mic, 16000);
    auto engine = f.sim.engines->latest();
    {
        // Pin the unit at the old rate, as a unit that already ran keeps its format.
        AudioStreamBasicDescription old =
            AVAudioFormat{AVAudioCommonFormat::pcmFormatFloat32, 48000, 2, false}.streamDescription();
        // Output scope of element 1 is the side of the input unit from which captured audio is
        // read, the same place whose rate the capture compares with the device's.
        ASSERT_EQ(AudioUnitSetProperty(*engine->inputNode().audioUnit(), kAudioUnitProperty_StreamFormat,
                                       kAudioUnitScope_Output, 1, old),
                  noErr);
    }
    f.start();
    auto lines = f.lines();
    EXPECT_NE(
        std::find(lines.begin(), lines.end(),
                  "[MicrophoneCapture] AU output-scope rate (48000.0Hz) != HW nominal (16000.0Hz), aligning"),
        lines.end());
    EXPECT_EQ(lines.back(), "[MicrophoneCapture] Aligned AU format to 16000.0Hz");
    const auto set = engine->streamFormatSet();
    ASSERT_TRUE(set);
    EXPECT_EQ(set->mSampleRate, 16000.0);
    EXPECT_EQ(set->mFormatFlags, 0x29u);
    EXPECT_EQ(set->mChannelsPerFrame, 2u);
    // Two channels but 4 bytes per frame: the format is not interleaved, so a frame's size covers
    // one 32-bit sample of a single channel.
    EXPECT_EQ(set->mBytesPerFrame, 4u);
    // 0.02 s at the new 16000 Hz; at the old rate it would have been 960.
    EXPECT_EQ(engine->tapBufferSize(), 320u);
}

TEST(MicrophoneCapture, MixesTheFirstTwoChannelsDown) {
    struct Case {
        const char* name;
        std::vector<std::vector<float>> channels;
        std::vector<float> expected;
    };
    // The mix is the mean of the first two channels, for example (0.5 + 0.25) / 2 = 0.375. The 9
    // and -9 in the last case cancel each other, but would still show in a mean of the first three
    // channels.
    const std::vector<Case> cases = {
        {"mono", {{0.5f, -0.25f, 1.0f}}, {0.5f, -0.25f, 1.0f}},
        {"stereo", {{0.5f, -0.25f, 1.0f}, {0.25f, 0.25f, -1.0f}}, {0.375f, 0.0f, 0.0f}},
        {"four channels",
         {{0.5f, 0.0f, 1.0f}, {0.5f, 1.0f, 0.0f}, {9, 9, 9}, {-9, -9, -9}},
         {0.5f, 0.5f, 0.5f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The device already runs at the output rate, so no converter alters the samples and they
        // can be compared exactly.
        Fixture f(AudioFormat::standard,
                  {.name = "Mic", .nominalSampleRate = 16000, .channels = uint32_t(c.channels.size())});
        f.start();
        ASSERT_TRUE(f.deliver(c.channels));
        ASSERT_EQ(f.buffers().size(), 1u);
        EXPECT_EQ(f.buffers()[0].samples, c.expected);
    }
}

TEST(MicrophoneCapture, ConvertsToTheOutputRateAndStampsTheCreationFormat) {
    const AudioFormat odd{16000, 2, 16}; // channels and bits are passed on as given
    Fixture f(odd, {.name = "Mic", .nominalSampleRate = 48000, .channels = 2});
    f.start();
    std::vector<float> tone(960);
    const int buffers = 60;
    for (int b = 0; b < buffers; ++b) {
        // The phase runs on across buffers through `b * 960 + i`. Restarting it at zero for each
        // buffer would put a jump at every join and disturb the crossings counted below.
        for (size_t i = 0; i < tone.size(); ++i)
            tone[i] = 0.5f * std::sin(2 * M_PI * 440 * double(b * 960 + i) / 48000);
        // Both channels carry the same tone, so the mix leaves it unchanged.
        ASSERT_TRUE(f.deliver({tone, tone}));
    }
    const auto got = f.buffers();
    // Each delivery yields one buffer, however many samples the converter releases for it.
    ASSERT_EQ(got.size(), size_t(buffers));
    // The converter hands its output on in uneven pieces; past its start-up every 960 frames in give 320 out.
    size_t steady = 0;
    for (size_t b = 0; b < got.size(); ++b) {
        EXPECT_EQ(got[b].format, odd);
        if (b >= 5) steady += got[b].samples.size();
    }
    EXPECT_NEAR(double(steady) / double(buffers - 5), 320.0, 4.0);
    // Still a 440 Hz tone at the new rate: about 11 rising zero crossings per 320 samples.
    std::vector<float> tail;
    for (size_t b = 5; b < got.size(); ++b)
        tail.insert(tail.end(), got[b].samples.begin(), got[b].samples.end());
    int crossings = 0;
    for (size_t i = 1; i < tail.size(); ++i)
        crossings += tail[i - 1] < 0 && tail[i] >= 0;
    // The 55 buffers kept hold about 17600 samples, or 1.1 s at 16 kHz, so the tone gives about
    // 484 crossings and 484 / 1.1 = 440.
    EXPECT_NEAR(crossings / (double(tail.size()) / 16000.0), 440.0, 15.0);
}

TEST(MicrophoneCapture, SameRateIsPassedThroughAndTimestampsComeFromHostTime) {
    Fixture f(AudioFormat::standard, {.name = "Mic", .nominalSampleRate = 16000});
    f.start();
    const auto samples = ramp(320, 0.001f);
    // Host time is in nanoseconds here: 2,500,000,000 becomes a timestamp of 2.5 s.
    ASSERT_TRUE(f.deliver({samples}, 2'500'000'000));
    // Delivering and settling do not move the simulated clock, so the time read here is exactly
    // the one the second buffer gets.
    const double before = f.sim.clock->now();
    ASSERT_TRUE(f.deliver({samples}, 0));
    const auto got = f.buffers();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].samples, samples);
    EXPECT_DOUBLE_EQ(got[0].timestamp, 2.5);
    EXPECT_DOUBLE_EQ(got[1].timestamp, before); // no host time: the wall clock
}

TEST(MicrophoneCapture, FailedStartsEndTheStreamWithTheirError) {
    struct Case {
        const char* name;
        double deviceRate;
        int failingStarts;
        AudioError expected;
    };
    // The first case fails on the device's rate of 0 with no engine failure set; the second has a
    // good rate and an engine that refuses once.
    for (const auto& c : {Case{"no rate", 0, 0, AudioError::deviceUnavailable()},
                          Case{"engine refuses", 48000, 1, AudioError::engineStartFailed("busy")}}) {
        SCOPED_TRACE(c.name);
        Fixture f(AudioFormat::standard, {.name = "Mic", .nominalSampleRate = c.deviceRate});
        f.sim.engines->failStarts(c.failingStarts, "busy");
        auto stream = f.capture->stream();
        try {
            // The coroutine reaches `stream` through the lambda's captures, so the lambda object
            // must live until the await has ended.
            auto next = [&]() -> asio::awaitable<std::optional<AudioBuffer>> {
                co_return co_await stream->next();
            };
            f.await(next());
            ADD_FAILURE() << "the stream did not end with an error";
        } catch (const AudioError& error) {
            EXPECT_EQ(error, c.expected);
        }
        f.settle();
        EXPECT_FALSE(f.capturing());
        // A first start that fails leaves no listener behind. This differs from failed restarts,
        // after which the capture goes on listening for a device to return.
        EXPECT_EQ(
            f.sim.hardware->listenerCount(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice),
            0u);
        f.advance(10); // no watchdog runs
        EXPECT_EQ(f.sim.engines->engines().size(), 1u);
    }
}

TEST(MicrophoneCapture, StreamDeliversUntilItsConsumerGoesAway) {
    Fixture f(AudioFormat::standard, {.name = "Mic", .nominalSampleRate = 16000});
    auto stream = f.capture->stream();
    // Asking for the stream only queues the start; settling lets it run.
    f.settle();
    ASSERT_TRUE(f.capturing());
    // Delivered before anyone waits in `next()`, so the stream has to hold the buffer for its
    // consumer.
    ASSERT_TRUE(f.deliver({ramp(320, 0.001f)}));
    auto next = [&]() -> asio::awaitable<std::optional<AudioBuffer>> { co_return co_await stream->next(); };
    auto first = f.await(next());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->samples.size(), 320u);

    stream.reset(); // the consumer drops it
    f.settle();
    EXPECT_FALSE(f.capturing());
    auto engine = f.sim.engines->latest();
    EXPECT_FALSE(engine->isRunning());
    EXPECT_FALSE(engine->tapInstalled());
    EXPECT_EQ(
        f.sim.hardware->listenerCount(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice),
        0u);
}

TEST(MicrophoneCapture, DeviceChangesAreDebouncedIntoOneRestart) {
    Fixture f;
    auto usb = f.sim.hardware->addDevice({.name = "USB Mic", .transport = DeviceTransport::usb});
    auto headset = f.sim.hardware->addDevice({.name = "Headset"});
    f.start();
    // The changes fall at 0, 0.1 and 0.2 s, each inside the debounce of the one before. The loop
    // ends at 0.3 s, 0.1 s after the last change, and the next two steps bring that to 0.29 and
    // 0.30 s.
    for (auto device : {usb, headset, usb}) {
        f.sim.hardware->setDefaultInputDevice(device);
        f.advance(0.1);
    }
    EXPECT_EQ(f.count(changedLine), 3u);
    f.advance(0.19); // 0.29 s after the last change
    EXPECT_EQ(f.count(restartingLine), 0u);
    f.advance(0.01);
    EXPECT_EQ(f.count(restartingLine), 1u);
    // Capture is already stopped while the restart waits out its 0.2 s delay, so there is a gap
    // without audio.
    EXPECT_FALSE(f.capturing());
    f.advance(0.2);
    EXPECT_EQ(f.count(restartedLine), 1u);
    EXPECT_TRUE(f.capturing());
    ASSERT_EQ(f.sim.engines->engines().size(), 2u);
    EXPECT_EQ(f.sim.engines->latest()->currentDevice(), usb);
    EXPECT_FALSE(f.sim.engines->engines()[0]->isRunning());
    // The kept consumer gets the new device's buffers.
    ASSERT_TRUE(f.deliverSilence());
    EXPECT_EQ(f.buffers().size(), 1u);
    f.advance(5);
    EXPECT_EQ(f.count(restartingLine), 1u);
}

TEST(MicrophoneCapture, ANotificationForTheSameDeviceOnlyPrintsItsLine) {
    Fixture f;
    auto other = f.sim.hardware->addDevice({.name = "Other"});
    f.start();
    const size_t before = f.lines().size();
    f.sim.hardware->setDefaultInputDevice(other);
    // Settling here delivers the first notification by itself; the test expects two changed lines,
    // one for each switch.
    f.settle();
    f.sim.hardware->setDefaultInputDevice(f.mic);
    // Well past the debounce, after which the default is again the device in use: the capture
    // keeps running on its first engine.
    f.advance(1);
    auto lines = f.lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + long(before), lines.end()),
              (std::vector<std::string>{changedLine, changedLine}));
    EXPECT_TRUE(f.capturing());
    EXPECT_EQ(f.sim.engines->engines().size(), 1u);
}

TEST(MicrophoneCapture, RestartTriesFourTimesThenGivesUp) {
    Fixture f;
    auto other = f.sim.hardware->addDevice({.name = "Other"});
    f.start();
    f.sim.engines->failStarts(-1, "no device");
    f.sim.hardware->setDefaultInputDevice(other);
    f.advance(0.3); // the restart stops capture now
    ASSERT_EQ(f.count(restartingLine), 1u);
    double elapsed = 0;
    size_t engines = 1;
    // Times of the attempts after capture stopped, from delays of 0.2, 0.5, 1 and 2 s. Each
    // attempt makes a new engine, so the count shows it: for 0.7 the first step is 0.7 - 0.2 -
    // 0.01 = 0.49 s with no new engine, and the last 0.01 s brings one.
    for (double at : {0.2, 0.7, 1.7, 3.7}) {
        SCOPED_TRACE(at);
        f.advance(at - elapsed - 0.01);
        EXPECT_EQ(f.sim.engines->engines().size(), engines);
        f.advance(0.01);
        EXPECT_EQ(f.sim.engines->engines().size(), ++engines);
        elapsed = at;
    }
    EXPECT_EQ(f.lines().back(), Fixture::gaveUpLine);
    EXPECT_FALSE(f.capturing());
    // After giving up nothing retries on a timer, and the watchdog does not start it again either.
    f.advance(30);
    EXPECT_EQ(f.sim.engines->engines().size(), engines);
}

// A sound server away for longer than the four attempts: no input device, then the same one again.
TEST(MicrophoneCapture, TheMicrophoneBackAfterFailedRestartsRestartsCapture) {
    Fixture f;
    f.failEveryRestartAfterSwitchingTo(0);
    ASSERT_FALSE(testing::Test::HasFatalFailure());

    // Engines must be able to start again before the device returns, since its notification is
    // what sets off the new restart. The 0.5 s below is debounce plus first delay.
    f.sim.engines->failStarts(0, "");
    f.sim.hardware->setDefaultInputDevice(f.mic);
    f.advance(0.5);
    EXPECT_EQ(f.count(restartedLine), 1u);
    EXPECT_TRUE(f.capturing());
    EXPECT_EQ(f.sim.engines->latest()->currentDevice(), f.mic);
    ASSERT_TRUE(f.deliverSilence());
    EXPECT_EQ(f.buffers().size(), 1u); // the consumer kept through the failures
}

TEST(MicrophoneCapture, AStopAfterFailedRestartsEndsListening) {
    Fixture f;
    f.failEveryRestartAfterSwitchingTo(f.sim.hardware->addDevice({.name = "Other"}));
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    // Capture is already down at this point, yet the stop still has work to do: it must remove the
    // listener kept after the failed restarts.
    f.await(f.capture->stopCapture());
    EXPECT_EQ(
        f.sim.hardware->listenerCount(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice),
        0u);
    const size_t engines = f.sim.engines->engines().size();
    f.sim.engines->failStarts(0, "");
    f.sim.hardware->setDefaultInputDevice(f.mic);
    f.advance(5);
    EXPECT_EQ(f.sim.engines->engines().size(), engines);
    EXPECT_FALSE(f.capturing());
}

TEST(MicrophoneCapture, AStopDuringARestartWins) {
    Fixture f;
    auto other = f.sim.hardware->addDevice({.name = "Other"});
    auto stream = f.capture->stream();
    f.settle();
    f.sim.hardware->setDefaultInputDevice(other);
    // 0.3 s of debounce and 0.05 s of the 0.2 s delay. The sleeping attempt has to notice the stop
    // when it wakes; otherwise a second engine would appear.
    f.advance(0.35); // the restart has stopped capture and waits for its first attempt
    ASSERT_EQ(f.count(restartingLine), 1u);
    f.await(f.capture->stopCapture());
    f.advance(5);
    EXPECT_EQ(f.count(restartedLine), 0u);
    EXPECT_FALSE(f.capturing());
    EXPECT_EQ(f.sim.engines->engines().size(), 1u);
    EXPECT_EQ(f.startedEngines(), 0u);
}

TEST(MicrophoneCapture, WatchdogRestartsAfterTwoSecondsWithoutAudio) {
    Fixture f;
    f.start();
    // Audio flows until 3.4 s; the checks at 5.0 s sees 1.6 s of silence, the one at 5.5 s 2.1 s.
    for (int i = 0; i < 35; ++i) {
        ASSERT_TRUE(f.deliverSilence());
        f.advance(0.1);
    }
    f.advance(1.5);
    EXPECT_EQ(f.lines().back(),
              "[MicrophoneCapture] Set input device to ID: " + std::to_string(f.mic) + " (Built-in Mic)");
    f.advance(0.5);
    EXPECT_EQ(f.count("[MicrophoneCapture] Watchdog: No audio for 2.1s — restarting"), 1u);
    f.advance(0.5); // debounce and the first restart delay
    // The watchdog goes through the same path as a device change, so it prints the changed line
    // and waits out the debounce. Here the restart goes ahead although the default input is still
    // the same device.
    EXPECT_EQ(f.count(changedLine), 1u);
    EXPECT_EQ(f.count(restartedLine), 1u);
    EXPECT_EQ(f.sim.engines->engines().size(), 2u);
    EXPECT_TRUE(f.capturing());

    // Audio keeps flowing on the new engine: no further restart.
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(f.deliverSilence());
        f.advance(0.1);
    }
    EXPECT_EQ(f.sim.engines->engines().size(), 2u);
}

TEST(MicrophoneCapture, WatchdogKeepsRestartingWhileRestartsSucceed) {
    Fixture f;
    f.start();
    // Each successful restart counts as a fresh start, so a silent device never reaches the retry limit.
    for (int restart = 0; restart < 12; ++restart)
        f.advance(5.5);
    EXPECT_EQ(f.count(restartedLine), 12u);
    EXPECT_EQ(f.count("[MicrophoneCapture] Watchdog: No audio for 5.0s — restarting"), 12u);
    EXPECT_EQ(f.count("[MicrophoneCapture] Watchdog: Max retries reached"), 0u);
    EXPECT_TRUE(f.capturing());
}

TEST(MicrophoneCapture, StopEndsListeningAndIsQuietWhenIdle) {
    Fixture f;
    auto other = f.sim.hardware->addDevice({.name = "Other"});
    // A stop before any start must print nothing.
    f.await(f.capture->stopCapture());
    EXPECT_TRUE(f.lines().empty());
    f.start();
    f.await(f.capture->stopCapture());
    const size_t after = f.lines().size();
    auto engine = f.sim.engines->latest();
    // The tap is removed before the engine stops, and the reset comes last.
    EXPECT_EQ(engine->calls(),
              (std::vector<std::string>{"prepare", "installTap", "start", "removeTap", "stop", "reset"}));
    f.sim.hardware->setDefaultInputDevice(other);
    // Long enough for both a debounced restart and a watchdog check, had either survived the stop.
    f.advance(10);
    EXPECT_EQ(f.lines().size(), after);
    EXPECT_EQ(f.sim.engines->engines().size(), 1u);
}

TEST(MicrophoneCapture, PermissionAndDevices) {
    Fixture f;
    struct Case {
        AccessState access;
        AudioPermissionStatus expected;
    };
    const std::vector<Case> cases = {{AccessState::unknown, AudioPermissionStatus::notDetermined},
                                     {AccessState::noServer, AudioPermissionStatus::notDetermined},
                                     {AccessState::refused, AudioPermissionStatus::denied},
                                     {AccessState::allowed, AudioPermissionStatus::granted}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.access));
        f.sim.access->setScript({.microphone = c.access});
        EXPECT_EQ(f.await(MicrophoneCapture::permissionStatus(f.sim.platform())), c.expected);
        EXPECT_EQ(f.await(MicrophoneCapture::requestPermission(f.sim.platform())), c.expected);
    }
    // Both calls ran for each case, but the count equals the number of cases: reading the status
    // does not ask for access, only `requestPermission` does.
    EXPECT_EQ(f.sim.access->requests(CaptureKind::microphone), int(cases.size()));
    EXPECT_EQ(f.sim.access->requests(CaptureKind::systemAudio), 0);
    // Statuses that no backend gives and the platform's could.
    EXPECT_EQ(MicrophoneCapture::permissionStatus(AVAuthorizationStatusRestricted),
              AudioPermissionStatus::restricted);
    // A status value the mapping does not know counts as denied rather than granted.
    EXPECT_EQ(MicrophoneCapture::permissionStatus(AVAuthorizationStatus(7)), AudioPermissionStatus::denied);

    // The capture devices are the directory's inputs.
    f.sim.hardware->removeDevice(f.mic);
    const auto usb = f.sim.hardware->addDevice({.name = "USB Mic", .uid = "usb-mic"});
    const auto builtin = f.sim.hardware->addDevice({.name = "Built-in Microphone", .uid = "builtin"});
    f.sim.hardware->setDefaultInputDevice(builtin);
    EXPECT_EQ(MicrophoneCapture::listDevices(f.sim.platform()),
              (std::vector<AudioDevice>{{"usb-mic", "USB Mic", false, true},
                                        {"builtin", "Built-in Microphone", true, true}}));
    f.sim.hardware->removeDevice(builtin);
    EXPECT_EQ(MicrophoneCapture::listDevices(f.sim.platform()),
              (std::vector<AudioDevice>{{"usb-mic", "USB Mic", false, true}}));
    f.sim.hardware->removeDevice(usb);
    EXPECT_TRUE(MicrophoneCapture::listDevices(f.sim.platform()).empty());
}

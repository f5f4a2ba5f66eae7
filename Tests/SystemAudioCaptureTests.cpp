/*
 * Drives SystemAudioCapture over simulated audio hardware and checks what it delivers, prints and
 * leaves behind. A test asks for a stream, which starts the capture; plays I/O cycles into the
 * aggregate device the capture built; then reads buffers or the final error back from the stream.
 * The capture's work sits on one io_context that advances only while a fixture helper runs it, so
 * hardware scripts must be in place before start() and results are read after a helper has pumped
 * the queue. Draining ends the stream, so a test does it once, last. Tables that script the
 * hardware build a new fixture for each case, which keeps one failure from leaking into the next.
 */
#include "SystemAudioCapture.h"

#include "AwaitSupport.h"
#include "Output.h"
#include "Support/SimulatedPlatform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

using namespace vopra;
using Operation = SimulatedAudioHardware::Operation;

namespace {

// Packed interleaved 32-bit float. One packet is one frame, so bytes per packet and bytes per
// frame are both 4 * channels: 8 for stereo.
AudioStreamBasicDescription floatFormat(double rate, uint32_t channels) {
    return AudioStreamBasicDescription{rate,
                                       kAudioFormatLinearPCM,
                                       kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
                                       4 * channels,
                                       1,
                                       4 * channels,
                                       channels,
                                       32,
                                       0};
}

// A system-audio capture over simulated hardware whose default output is `speakers`; the test plays
// I/O cycles into the aggregate device the capture made.
struct Fixture {
    // Declared first so that it is destroyed last: the simulated hardware, the capture and the
    // stream hold work or executors that refer to it.
    asio::io_context mainQueue;
    SimulatedPlatform sim{mainQueue.get_executor()};
    AudioObjectID speakers = 0;
    std::shared_ptr<SystemAudioCapture> capture;
    std::shared_ptr<SystemAudioCapture::Stream> stream;
    // Guards `printed`, which the output hook appends to on whichever thread prints.
    std::mutex mutex;
    std::vector<std::string> printed;

    // `outputRate` is the rate the capture delivers, not a device rate. The speakers run at 44100
    // Hz, unlike the 48000 Hz a plain start reports, so a rate taken from the output device can be
    // told apart in the printed lines.
    explicit Fixture(double outputRate = 48000) {
        speakers = sim.hardware->addDevice(
            {.name = "Speakers", .isInput = false, .isOutput = true, .nominalSampleRate = 44100});
        sim.hardware->setDefaultOutputDevice(speakers);
        // The hook captures `this`, so it must not outlive the fixture; the destructor takes it
        // out. Lines for other streams than `err` are dropped.
        setOutputCaptureForTesting([this](OutputStream stream, std::string_view line) {
            std::lock_guard guard(mutex);
            if (stream == OutputStream::err) printed.emplace_back(line);
        });
        // With the strands on mainQueue too, an idle queue means that a start or stop in progress
        // has finished, which capturing() builds on.
        capture = std::make_shared<SystemAudioCapture>(sim.platformOn(mainQueue.get_executor()),
                                                       AudioFormat{outputRate, 1, 32});
    }
    // The order matters: dropping the stream may start a stop, the awaited stop lets that finish,
    // and the hook goes last because these steps still print through it.
    ~Fixture() {
        stream.reset();
        await(capture->stopCapture()); // a stop the stream's end started prints here, not in the next test
        capture.reset();
        setOutputCaptureForTesting(nullptr);
    }

    // Runs mainQueue until the task is done. An exception thrown by the task comes out here, and
    // streamError() depends on that.
    template <class T> T await(asio::awaitable<T> task) { return awaitOn(mainQueue, std::move(task)); }
    // Drains first, because a start or a stream's end only queues work; asking at once could see
    // the state from before it.
    bool capturing() {
        drainUntilIdle(mainQueue);
        return await(capture->capturing());
    }
    // Starts through the stream; true when capture runs.
    bool start() {
        stream = capture->audioStream();
        return capturing();
    }
    // The first live aggregate device, or 0 when there is none, as before a start or after a stop.
    AudioObjectID aggregate() {
        const auto devices = sim.hardware->liveAggregateDevices();
        return devices.empty() ? 0 : *devices.begin();
    }
    // `sampleTime` counts frames on the device's clock, not seconds: 480 at 48000 Hz is 0.01 s.
    void cycle(const std::vector<float>& interleaved, uint32_t channels, double sampleTime = 0) {
        sim.hardware->deliverIOCycle(interleaved, channels, sampleTime);
    }
    // A buffer that is not whole frames, straight to the I/O procedure.
    void tornCycle(std::vector<float> interleaved, uint32_t channels) {
        // Needs a running capture, since the target is looked up through aggregate().
        sim.hardware->deliverTornIOCycle(aggregate(), std::move(interleaved), channels, 0);
    }
    // What the stream holds so far (the stream stays open).
    std::vector<AudioBuffer> drain() {
        std::vector<AudioBuffer> got;
        // Kept in a named variable because the coroutine reads `this` from the lambda object, not
        // from its own frame; a temporary lambda would be gone before the coroutine resumed.
        auto next = [this]() -> asio::awaitable<std::optional<AudioBuffer>> {
            co_return co_await stream->next();
        };
        while (true) {
            // One read at a time, through a future, so that a read with nothing to return can be
            // noticed instead of blocking the test.
            auto future = asio::co_spawn(mainQueue, next(), asio::use_future);
            // Gives the read up to 50 rounds of 1 ms. A read still pending after that is taken to
            // mean that the stream holds nothing more.
            for (int i = 0;
                 i < 50 && future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
                // An io_context that has run out of work stays stopped, and run_for() would return
                // at once without this.
                mainQueue.restart();
                mainQueue.run_for(std::chrono::milliseconds(1));
            }
            if (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
                // The pending coroutine still uses `next` and the stream, so it has to finish
                // before this function returns; the short run below lets it.
                stream->terminate(); // ends the waiting call; the caller is done reading
                mainQueue.restart();
                mainQueue.run_for(std::chrono::milliseconds(5));
                return got;
            }
            // Rethrows if the stream ended with an error, so drain() suits streams that are open
            // or ended normally.
            auto item = future.get();
            if (!item) return got;
            got.push_back(std::move(*item));
        }
    }
    // The error the stream ended with, if it ended with one.
    std::optional<AudioError> streamError() {
        // Takes a single read. Both a buffer and a normal end give nullopt, so the result means
        // "no error" only for a stream expected to have ended already, as after a failed start.
        auto next = [this]() -> asio::awaitable<std::optional<AudioBuffer>> {
            co_return co_await stream->next();
        };
        try {
            await(next());
        } catch (const AudioError& error) {
            return error;
        }
        return std::nullopt;
    }
    // Returns a copy made under the lock, so the caller can walk it while more lines arrive.
    std::vector<std::string> lines() {
        std::lock_guard guard(mutex);
        return printed;
    }
    // Matches a whole line, not a part of one.
    bool printedLine(const std::string& line) {
        auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
};

} // namespace

TEST(SystemAudioCapture, StartBuildsAPrivateAggregateAroundAGlobalMonoTap) {
    Fixture f;
    ASSERT_TRUE(f.start());
    const auto taps = f.sim.hardware->liveTaps();
    ASSERT_EQ(taps.size(), 1u);
    const auto tap = f.sim.hardware->tapDescription(*taps.begin());
    ASSERT_TRUE(tap);
    EXPECT_TRUE(tap->mono);
    // An exclusive tap captures everything except the listed processes, so together with the empty
    // list below it covers the whole system.
    EXPECT_TRUE(tap->exclusive);
    EXPECT_TRUE(tap->processes.empty());
    const auto description = f.sim.hardware->aggregateDescription(f.aggregate());
    ASSERT_TRUE(description);
    EXPECT_EQ(description->name, "VopraAudioTap");
    EXPECT_TRUE(description->isPrivate);
    EXPECT_FALSE(description->tapAutoStart);
    // The aggregate refers to its tap by UUID string; a different string here would leave it
    // without the tap's audio.
    EXPECT_EQ(description->taps, std::vector<std::string>{tap->uuid});
    // The text form of a UUID: 32 hex digits and 4 hyphens.
    EXPECT_EQ(description->uid.size(), 36u);
    EXPECT_EQ(f.sim.hardware->runningIOProcs(), 1u);
    // Compares the full list, so an extra or reordered line fails too. The 2ch is what the
    // hardware reports as the tap's format, although the description above asks for mono.
    EXPECT_EQ(f.lines(), (std::vector<std::string>{"[SystemAudioCapture] Tap format: 48000.0Hz, 2ch",
                                                   "[SystemAudioCapture] Effective sample rate: 48000.0Hz"}));
}

// Five cycles go in and four buffers come out: the cycle without bytes gives none, while the torn
// one with fewer floats than channels gives an empty buffer. The mixdown is the mean over the
// channels, not the sum.
TEST(SystemAudioCapture, CyclesAreMixedDownOverAllChannels) {
    Fixture f;
    ASSERT_TRUE(f.start());
    std::vector<float> stereo(1024);
    for (size_t i = 0; i < 512; ++i) {
        // A constant left channel and a rising right one, so that dropping or swapping frames
        // changes the mean. Frame 97 gives (0.5 + 97/512) / 2, about 0.345.
        stereo[2 * i] = 0.5f;
        stereo[2 * i + 1] = float(i) / 512.0f;
    }
    f.cycle(stereo, 2, 480);                     // 4096 bytes
    f.cycle({}, 2);                              // 0 bytes: nothing
    f.tornCycle({1, 2, 3}, 4);                   // fewer floats than channels: an empty buffer
    f.tornCycle({1, 2, 3, 4, 5, 6, 7, 8, 9}, 4); // two whole frames; the rest is ignored
    f.cycle({0.25f, -0.5f}, 1);                  // mono as it is
    const auto got = f.drain();
    ASSERT_EQ(got.size(), 4u);
    ASSERT_EQ(got[0].samples.size(), 512u);
    for (size_t i = 0; i < 512; i += 97)
        EXPECT_FLOAT_EQ(got[0].samples[i], (0.5f + float(i) / 512.0f) / 2) << i;
    EXPECT_DOUBLE_EQ(got[0].timestamp, 0.01); // sample time 480 at 48000 Hz
    EXPECT_TRUE(got[1].samples.empty());
    // Nine floats over four channels: 1 to 4 average 2.5, 5 to 8 average 6.5, and the ninth starts
    // a frame that never completes.
    EXPECT_EQ(got[2].samples, (std::vector<float>{2.5f, 6.5f}));
    EXPECT_EQ(got[3].samples, (std::vector<float>{0.25f, -0.5f}));
    // The empty buffer carries the output format as well.
    for (const auto& buffer : got)
        EXPECT_EQ(buffer.format, (AudioFormat{48000, 1, 32}));
}

TEST(SystemAudioCapture, ConvertsToTheOutputRateWithTimestampsFromTheSampleTime) {
    Fixture f(16000);
    ASSERT_TRUE(f.start());
    const int cycles = 100;
    for (int c = 0; c < cycles; ++c) {
        // The phase runs on through c * 480 + i, so the tone has no jump between cycles.
        std::vector<float> tone(480);
        for (size_t i = 0; i < tone.size(); ++i)
            tone[i] = 0.5f * float(std::sin(2 * M_PI * 440 * double(c * 480 + i) / 48000));
        f.cycle(tone, 1, 96000 + 480.0 * c);
    }
    const auto got = f.drain();
    // One buffer per cycle, even while the converter starts up and may give fewer samples.
    ASSERT_EQ(got.size(), size_t(cycles));
    EXPECT_DOUBLE_EQ(got[0].timestamp, 2.0);
    EXPECT_DOUBLE_EQ(got[1].timestamp, 2.01);
    // Past the converter's start-up 480 frames give about 160, each converted once.
    size_t steady = 0;
    for (size_t c = 0; c < got.size(); ++c) {
        EXPECT_EQ(got[c].format, (AudioFormat{16000, 1, 32}));
        // Leaves out the first 10 buffers; the other 90 must average within 3 samples of 160.
        if (c >= 10) steady += got[c].samples.size();
    }
    EXPECT_NEAR(double(steady) / (cycles - 10), 160.0, 3.0);
}

TEST(SystemAudioCapture, EffectiveRate) {
    // An empty tapFormat or aggregateRate makes that query fail. The last field is the rate that
    // must win, used as a sample time that should come out as exactly one second.
    struct Case {
        const char* name;
        std::optional<AudioStreamBasicDescription> tapFormat;
        std::optional<double> aggregateRate;
        bool defaultOutput;
        std::vector<std::string> lines;
        double sampleTimeOfOneSecond;
    };
    // The order of preference the rows pin down: a known aggregate rate wins over the tap's, a tap
    // rate over the output device's, and 48000 Hz is left when nothing can be read. The second row
    // shows that 48000 Hz also stands in for an unreadable tap format when the aggregate rate is
    // compared.
    const std::vector<Case> cases = {
        {"aggregate differs from tap",
         floatFormat(48000, 2),
         44100.0,
         true,
         {"[SystemAudioCapture] Tap format: 48000.0Hz, 2ch",
          "[SystemAudioCapture] Aggregate device rate (44100.0Hz) differs from tap rate (48000.0Hz), using "
          "aggregate rate",
          "[SystemAudioCapture] Effective sample rate: 44100.0Hz"},
         44100},
        {"tap format unreadable, aggregate known",
         std::nullopt,
         32000.0,
         true,
         {"[SystemAudioCapture] Warning: Could not read tap format, will determine from device",
          "[SystemAudioCapture] Aggregate device rate (32000.0Hz) differs from tap rate (48000.0Hz), using "
          "aggregate rate",
          "[SystemAudioCapture] Effective sample rate: 32000.0Hz"},
         32000},
        {"only the default output",
         std::nullopt,
         std::nullopt,
         true,
         {"[SystemAudioCapture] Warning: Could not read tap format, will determine from device",
          "[SystemAudioCapture] Using system output rate (44100.0Hz) — tap/aggregate queries failed",
          "[SystemAudioCapture] Effective sample rate: 44100.0Hz"},
         44100},
        {"nothing readable",
         std::nullopt,
         std::nullopt,
         false,
         {"[SystemAudioCapture] Warning: Could not read tap format, will determine from device",
          "[SystemAudioCapture] Effective sample rate: 48000.0Hz"},
         48000},
        {"tap known, aggregate unknown",
         floatFormat(96000, 1),
         std::nullopt,
         true,
         {"[SystemAudioCapture] Tap format: 96000.0Hz, 1ch",
          "[SystemAudioCapture] Effective sample rate: 96000.0Hz"},
         96000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.sampleTimeOfOneSecond); // no conversion, so sample counts stay as they are
        // Set before start(), because the rates are read and the lines printed during the start.
        f.sim.hardware->setTapFormat(c.tapFormat);
        f.sim.hardware->setAggregateSampleRate(c.aggregateRate);
        // Device 0 stands for no default output, which takes away the last rate to fall back on.
        if (!c.defaultOutput) f.sim.hardware->setDefaultOutputDevice(0);
        ASSERT_TRUE(f.start());
        EXPECT_EQ(f.lines(), c.lines);
        // The timestamp is 1.0 only if the effective rate was the divisor; 44100 divided by 48000
        // would give 0.91875.
        f.cycle({0.5f, 0.5f}, 1, c.sampleTimeOfOneSecond);
        const auto got = f.drain();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_DOUBLE_EQ(got[0].timestamp, 1.0);
        EXPECT_EQ(got[0].samples.size(), 2u);
    }
}

TEST(SystemAudioCapture, StopTearsDownInOrderAndIsQuietWhenIdle) {
    Fixture f;
    // A stop before any start has nothing to tear down and must print nothing.
    f.await(f.capture->stopCapture());
    EXPECT_TRUE(f.lines().empty());
    ASSERT_TRUE(f.start());
    // Remembers how many lines the start printed, so that the comparison below sees the stop's
    // lines alone.
    const size_t startLines = f.lines().size();
    f.await(f.capture->stopCapture());
    auto lines = f.lines();
    // Teardown runs opposite to the build-up: the device stops before its I/O procedure is
    // destroyed, and the aggregate goes before the tap it refers to.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + long(startLines), lines.end()),
              (std::vector<std::string>{"[SystemAudioCapture] stopCapture: begin",
                                        "[SystemAudioCapture] stopCapture: AudioDeviceStop...",
                                        "[SystemAudioCapture] stopCapture: AudioDeviceDestroyIOProcID...",
                                        "[SystemAudioCapture] stopCapture: destroyAggregateDevice...",
                                        "[SystemAudioCapture] stopCapture: aggregate device destroyed",
                                        "[SystemAudioCapture] stopCapture: destroying process tap...",
                                        "[SystemAudioCapture] stopCapture: process tap destroyed",
                                        "[SystemAudioCapture] stopCapture: done"}));
    EXPECT_TRUE(f.sim.hardware->liveTaps().empty());
    EXPECT_TRUE(f.sim.hardware->liveAggregateDevices().empty());
    EXPECT_EQ(f.sim.hardware->liveIOProcs(), 0u);
    EXPECT_FALSE(f.capturing());
    // A second stop finds nothing left and adds no line.
    f.await(f.capture->stopCapture());
    EXPECT_EQ(f.lines().size(), lines.size());
}

TEST(SystemAudioCapture, EndOfTheStreamStopsCapture) {
    Fixture f;
    ASSERT_TRUE(f.start());
    f.stream.reset(); // the consumer drops it
    // capturing() drains the queue first, which is what lets the stop started by the dropped
    // stream run to its end.
    EXPECT_FALSE(f.capturing());
    EXPECT_TRUE(f.sim.hardware->liveTaps().empty());
    EXPECT_TRUE(f.printedLine("[SystemAudioCapture] stopCapture: done"));
}

TEST(SystemAudioCapture, NoCycleReachesTheConsumerAfterStopReturns) {
    Fixture f;
    ASSERT_TRUE(f.start());
    // Cycles keep coming from another thread, numbered through their sample time, while the capture stops.
    std::atomic<int64_t> begun{0};
    // From here to join() no ASSERT may be used: an early return would destroy a joinable thread
    // and terminate the program.
    std::atomic<bool> playing{true};
    std::thread player([&] {
        const std::vector<float> cycle(256, 0.1f);
        while (playing) {
            // Counted before delivery, so a delivered cycle's number is below any value of `begun`
            // read afterwards.
            const int64_t number = begun++;
            f.sim.hardware->deliverIOCycle(cycle, 1, double(number * 256));
        }
    });
    // Waits until cycles are flowing, so that the stop lands in the middle of them.
    while (begun < 200)
        std::this_thread::yield();
    f.await(f.capture->stopCapture());
    // Read after the stop returned, so a cycle with this number or a higher one began after the
    // return. Lower numbers may have been under way during the stop and are allowed through.
    const int64_t begunBeforeStopReturned = begun;
    // Plays 200 more cycles after the stop, to give a late one the chance to show up.
    while (begun < begunBeforeStopReturned + 200)
        std::this_thread::yield();
    playing = false;
    player.join();

    const auto got = f.drain();
    // Without this the loop below would pass on an empty stream.
    ASSERT_FALSE(got.empty());
    for (const auto& buffer : got)
        ASSERT_LT(int64_t(buffer.timestamp * 48000 / 256), begunBeforeStopReturned);
}

TEST(SystemAudioCapture, FailedStartsReleaseWhatTheyMade) {
    struct Case {
        const char* name;
        std::function<void(SimulatedAudioHardware&)> script;
        AudioError expected;
    };
    // The rows fail one step later each time, so the checks below cover the undoing of a longer
    // and longer partial start. Only the refused tap is reported as a missing permission.
    const std::vector<Case> cases = {
        {"no tap facility", [](SimulatedAudioHardware& h) { h.setProcessTapsAvailable(false); },
         AudioError::systemAudioNotAvailable()},
        {"tap refused",
         [](SimulatedAudioHardware& h) {
             h.failOperation(Operation::createProcessTap, kAudioDevicePermissionsError);
         },
         AudioError::permissionDenied()},
        {"aggregate refused",
         [](SimulatedAudioHardware& h) {
             h.failOperation(Operation::createAggregateDevice, kAudioHardwareUnspecifiedError);
         },
         AudioError::systemAudioNotAvailable()},
        {"I/O registration refused",
         [](SimulatedAudioHardware& h) {
             h.failOperation(Operation::createIOProcID, kAudioHardwareUnspecifiedError);
         },
         AudioError::systemAudioNotAvailable()},
        {"device start refused",
         [](SimulatedAudioHardware& h) {
             h.failOperation(Operation::deviceStart, kAudioHardwareUnspecifiedError);
         },
         AudioError::systemAudioNotAvailable()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.script(*f.sim.hardware);
        // A failed start is not thrown by audioStream(); the error arrives through the stream,
        // where streamError() picks it up.
        EXPECT_FALSE(f.start());
        EXPECT_EQ(f.streamError(), c.expected);
        EXPECT_TRUE(f.sim.hardware->liveTaps().empty());
        EXPECT_TRUE(f.sim.hardware->liveAggregateDevices().empty());
        EXPECT_EQ(f.sim.hardware->liveIOProcs(), 0u);
    }
}

TEST(SystemAudioCapture, TapUIDFromTheDeviceUIDSelector) {
    Fixture f;
    f.sim.hardware->setTapUIDSelectorRefused(true);
    ASSERT_TRUE(f.start());
    const auto tap = f.sim.hardware->tapDescription(*f.sim.hardware->liveTaps().begin());
    // With that selector refused, the start has to get the tap's UID another way, and the
    // aggregate must still name the very tap that was made.
    EXPECT_EQ(f.sim.hardware->aggregateDescription(f.aggregate())->taps, std::vector<std::string>{tap->uuid});
}

TEST(SystemAudioCapture, TapDescriptionFallbacks) {
    ProcessTapAPI api;
    // Without a tap description class, or with one that cannot allocate as below, there is no
    // description to return.
    EXPECT_FALSE(api.createTapDescriptionWithUUID().first);
    api.tapDescriptionClass = ProcessTapAPI::TapDescriptionClass{.respondsToAlloc = false};
    EXPECT_FALSE(api.createTapDescriptionWithUUID().first);

    struct Case {
        const char* name;
        ProcessTapAPI::TapDescriptionClass tapClass;
        bool mono;
    };
    // Each row takes away the initialiser preferred in the row before. The stereo one leaves the
    // tap stereo, while the plain one still ends up mono.
    for (const auto& c :
         {Case{"mono initialiser", {}, true},
          Case{"stereo initialiser", {.respondsToInitMono = false}, false},
          Case{"plain init", {.respondsToInitMono = false, .respondsToInitStereo = false}, true}}) {
        SCOPED_TRACE(c.name);
        api.tapDescriptionClass = c.tapClass;
        const auto [description, uuid] = api.createTapDescriptionWithUUID();
        ASSERT_TRUE(description);
        EXPECT_EQ(description->mono, c.mono);
        EXPECT_TRUE(description->processes.empty());
        ASSERT_TRUE(uuid);
        EXPECT_EQ(*uuid, description->uuid);
        EXPECT_EQ(uuid->size(), 36u);
    }
}

// The privacy face answering a raw preflight value, as the platform's framework could and no access
// backend does.
class RawPreflight final : public Privacy {
public:
    explicit RawPreflight(int32_t value) : value(value) {}
    // Both authorization calls answer "authorized", so a notDetermined result in the test can only
    // come from the preflight value.
    asio::awaitable<AVAuthorizationStatus> authorizationStatusForAudio() override {
        co_return AVAuthorizationStatusAuthorized;
    }
    asio::awaitable<AVAuthorizationStatus> requestRecordPermission() override {
        co_return AVAuthorizationStatusAuthorized;
    }
    std::vector<AVCaptureDevice> audioCaptureDevices() override { return {}; }
    std::optional<AVCaptureDevice> defaultAudioCaptureDevice() override { return std::nullopt; }
    // Ignores which service is asked about and returns the fixed value.
    asio::awaitable<std::optional<int32_t>> tccAccessPreflight(std::string) override { co_return value; }

private:
    int32_t value;
};

// One fixture serves all rows, since each round replaces the access script and reading the status
// leaves the hardware untouched.
TEST(SystemAudioCapture, PermissionStatusReadsThePreflight) {
    Fixture f;
    struct Case {
        AccessState access;
        AudioPermissionStatus expected;
    };
    for (const auto& c : {Case{AccessState::allowed, AudioPermissionStatus::granted},
                          Case{AccessState::refused, AudioPermissionStatus::denied},
                          Case{AccessState::unknown, AudioPermissionStatus::notDetermined},
                          Case{AccessState::noServer, AudioPermissionStatus::notDetermined}}) {
        SCOPED_TRACE(int(c.access));
        f.sim.access->setScript({.systemAudio = c.access});
        EXPECT_EQ(f.await(SystemAudioCapture::permissionStatus(f.sim.platform())), c.expected);
    }
    // Only this copy gets the raw answer. A value the reader does not recognise must count as
    // notDetermined, not as granted or denied.
    Platform raw = f.sim.platform();
    raw.privacy = std::make_shared<RawPreflight>(-7);
    EXPECT_EQ(f.await(SystemAudioCapture::permissionStatus(raw)), AudioPermissionStatus::notDetermined);
    // Reading the status must not probe: creating a tap here could have side effects the caller
    // did not ask for.
    EXPECT_TRUE(f.sim.hardware->calls().empty());
}

TEST(SystemAudioCapture, RequestProbesOnlyWhenThePreflightDoesNotKnow) {
    struct Case {
        const char* name;
        AccessState access;
        std::function<void(SimulatedAudioHardware&)> script;
        AudioPermissionStatus expected;
        std::vector<std::string> calls;
    };
    // The probe's calls in order, the teardown mirroring the build-up. A device that refuses to
    // start gives the same list, so deviceStop is called even then.
    const std::vector<std::string> fullProbe = {
        "createProcessTap", "createAggregateDevice", "createIOProcID",         "deviceStart",
        "deviceStop",       "destroyIOProcID",       "destroyAggregateDevice", "destroyProcessTap"};
    // A clear preflight answer is final and touches no hardware. Otherwise the probe can only turn
    // the answer into granted: a failure at any step, even a permissions error, leaves
    // notDetermined. Without a tap facility not even createProcessTap is tried.
    const std::vector<Case> cases = {
        {"granted", AccessState::allowed, [](SimulatedAudioHardware&) {}, AudioPermissionStatus::granted, {}},
        {"denied", AccessState::refused, [](SimulatedAudioHardware&) {}, AudioPermissionStatus::denied, {}},
        {"unknown, the device starts", AccessState::unknown, [](SimulatedAudioHardware&) {},
         AudioPermissionStatus::granted, fullProbe},
        {"unknown, the device does not start", AccessState::unknown,
         [](SimulatedAudioHardware& h) {
             h.failOperation(Operation::deviceStart, kAudioDevicePermissionsError);
         },
         AudioPermissionStatus::notDetermined, fullProbe},
        {"unknown, the tap is refused",
         AccessState::noServer,
         [](SimulatedAudioHardware& h) {
             h.failOperation(Operation::createProcessTap, kAudioDevicePermissionsError);
         },
         AudioPermissionStatus::notDetermined,
         {"createProcessTap"}},
        {"unknown, no aggregate",
         AccessState::unknown,
         [](SimulatedAudioHardware& h) {
             h.failOperation(Operation::createAggregateDevice, kAudioHardwareUnspecifiedError);
         },
         AudioPermissionStatus::notDetermined,
         {"createProcessTap", "createAggregateDevice", "destroyProcessTap"}},
        {"unknown, no tap facility",
         AccessState::unknown,
         [](SimulatedAudioHardware& h) { h.setProcessTapsAvailable(false); },
         AudioPermissionStatus::notDetermined,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.sim.access->setScript({.systemAudio = c.access});
        c.script(*f.sim.hardware);
        EXPECT_EQ(f.await(SystemAudioCapture::requestPermission(f.sim.platform())), c.expected);
        // Compares order as well as content, so a missing release or one out of turn fails.
        EXPECT_EQ(f.sim.hardware->calls(), c.calls);
        EXPECT_TRUE(f.sim.hardware->liveTaps().empty());
        EXPECT_TRUE(f.sim.hardware->liveAggregateDevices().empty());
        // Unlike a capture, the probe works silently.
        EXPECT_TRUE(f.lines().empty());
    }
}

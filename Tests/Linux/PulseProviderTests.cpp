/*
 * Exercises the Linux audio platform through its CoreAudio-style calls (device properties,
 * listeners, process taps, the engine's input node) against a live sound server. Tests change the
 * server from outside with pactl, paplay and parecord, then check what the platform reports or
 * delivers. Listener calls arrive through `mainQueue`, which runs only while a test pumps it,
 * whereas audio callbacks fill collectors that tests read under a mutex. The default source and
 * sink are state shared by the fixture's tests, so its teardown puts them back. The last two tests
 * use no fixture: one checks a mapping on plain property maps, the other points the client at a
 * socket path where nothing listens.
 */
#include "Platform/Linux/LinuxPlatform.h"
#include "Platform/Linux/PulseConnection.h"

#include "AudioTypes.h"
#include "Linux/TestCommands.h"

#include <gtest/gtest.h>

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vopra;
using vopra::linuxtest::Child;
using vopra::linuxtest::pulseDir;
using vopra::linuxtest::recordStreamsOn;
using vopra::linuxtest::risingCrossingsPerSecond;
using vopra::linuxtest::run;
using vopra::linuxtest::setDefault;
using namespace std::chrono_literals;

// These run against the private sound server that scripts/test.sh starts (scripts/lib/services.sh):
// sinks "speakers" (default), "speakers2", "micfeed", "micfeed2"; sources "virtual_mic" (default, fed by
// micfeed) and "virtual_mic2".

namespace {

const AudioObjectPropertyAddress defaultInput{kAudioHardwarePropertyDefaultInputDevice};
const AudioObjectPropertyAddress defaultOutput{kAudioHardwarePropertyDefaultOutputDevice};
const AudioObjectPropertyAddress runningSomewhere{kAudioDevicePropertyDeviceIsRunningSomewhere};

// The pid of the private sound server: PulseAudio names its folder on its command line, PipeWire's pulse
// server has it as its runtime folder.
pid_t soundServerPid() {
    const std::string dir = pulseDir();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Only all-digit names in /proc are processes; entries such as "self" or "meminfo" are
        // passed over, which also keeps std::stoi below from meeting text.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A file that cannot be opened, for instance another user's environ or that of a process
        // that has just ended, reads as an empty string and so matches nothing.
        std::ifstream cmdlineFile(entry.path() / "cmdline"), environFile(entry.path() / "environ");
        std::string cmdline((std::istreambuf_iterator<char>(cmdlineFile)), {});
        std::string environ((std::istreambuf_iterator<char>(environFile)), {});
        // rfind with position 0 is a prefix test: the command line must begin with the program's
        // name, not merely contain it.
        const bool pulse =
            cmdline.rfind("pulseaudio", 0) == 0 && cmdline.find(dir + "/") != std::string::npos;
        // Entries in environ end with a NUL, so the appended '\0' makes the folder match whole:
        // with dir "/tmp/a", an entry ending in "/tmp/ab" does not count.
        const bool pipewire = cmdline.rfind("pipewire-pulse", 0) == 0 &&
                              environ.find(std::string("XDG_RUNTIME_DIR=") + dir + '\0') != std::string::npos;
        if (pulse || pipewire) return pid_t(std::stoi(name));
    }
    // Callers must check for this before signalling: kill() with pid -1 addresses every process
    // the user may signal.
    return -1;
}

// Builds a fresh platform for each test on a queue that the test itself pumps. No thread runs that
// queue in the background, so a listener posted to it stays pending until runMainQueueUntil() or a
// direct run_for().
class PulseProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so neither the platform nor the sine file is made and the
        // test body does not run. TearDown still runs, hence its own check.
        if (!vopra::linuxtest::useTestServer())
            GTEST_SKIP() << "needs the private sound server of scripts/test.sh";
        platform = makeLinuxPlatform(mainQueue.get_executor());
        sine = vopra::linuxtest::sineFile("sine440.wav", 3);
    }
    void TearDown() override {
        if (IsSkipped()) return; // no server: nothing to put back, and pactl would retry in vain
        setDefault("source", "virtual_mic");
        setDefault("sink", "speakers");
    }

    // Runs the main queue until `done` holds or 10 s pass; the caller asserts on `done` itself.
    template <class Condition> void runMainQueueUntil(Condition done) {
        // A steady clock keeps the limit at 10 s even if the system time is changed meanwhile.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            // An io_context that has run out of work stays stopped, and a later run_for would
            // return at once without running new handlers; restart() clears that state before each
            // slice.
            mainQueue.restart();
            mainQueue.run_for(20ms);
        }
    }

    // Declared before `platform` so that it is destroyed after it: members go in reverse order,
    // and the platform was given this queue's executor.
    asio::io_context mainQueue;
    Platform platform;
    std::string sine;
};

// Mono mixdown of what an I/O procedure received, with the sample times it was given.
struct TapCollector {
    // Taken by proc() while it appends a block and by rms() and size() while they read, because
    // audio is delivered while the test's own thread carries on.
    std::mutex mutex;
    std::vector<float> mono;
    std::vector<double> sampleTimes;
    static OSStatus proc(AudioObjectID, const AudioBufferList* input, const AudioTimeStamp* time,
                         void* client) {
        // `client` is the pointer handed to AudioDeviceCreateIOProcID, so the collector has to
        // outlive the I/O procedure's use.
        auto* self = static_cast<TapCollector*>(client);
        const auto& buffer = input->mBuffers[0];
        const auto* data = static_cast<const float*>(buffer.mData);
        // A channel count of zero is taken as one, which keeps the division below defined.
        const size_t channels = std::max<uint32_t>(buffer.mNumberChannels, 1);
        // Bytes to frames, at 4 bytes per float: 3840 bytes of stereo are 960 samples and so 480
        // frames.
        const size_t frames = buffer.mDataByteSize / 4 / channels;
        std::lock_guard guard(self->mutex);
        for (size_t f = 0; f < frames; ++f) {
            float sum = 0;
            for (size_t c = 0; c < channels; ++c)
                sum += data[f * channels + c];
            // Averaging rather than adding keeps the level independent of the channel count: 0.5
            // on both stereo channels stays 0.5.
            self->mono.push_back(sum / float(channels));
        }
        // One entry per callback, not per frame, so this list is much shorter than `mono`.
        self->sampleTimes.push_back(time->mSampleTime);
        return noErr;
    }
    float rms() {
        std::lock_guard guard(mutex);
        double sum = 0;
        for (float x : mono)
            sum += double(x) * x;
        // With nothing received the result is 0 instead of a division by zero, so a level check
        // fails plainly on a silent or dead stream.
        return mono.empty() ? 0.0f : float(std::sqrt(sum / double(mono.size())));
    }
    size_t size() {
        std::lock_guard guard(mutex);
        return mono.size();
    }
};

// A peak-detecting record stream, as volume meters make them.
class LevelMeter {
public:
    // Blocks until the context is ready or has failed, but does not wait for the stream;
    // waitUntilRecording() does that. The loop runs on its own thread, so the calls on the context
    // and stream are made with its lock held.
    explicit LevelMeter(const std::string& source) {
        loop = pa_threaded_mainloop_new();
        pa_threaded_mainloop_start(loop);
        pa_threaded_mainloop_lock(loop);
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "level meter");
        pa_context_set_state_callback(
            context,
            [](pa_context*, void* l) {
                // Wakes the wait in the constructor, which then looks at the context's state
                // again.
                pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0);
            },
            loop);
        pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
        // pa_threaded_mainloop_wait gives up the lock while it sleeps, letting the loop's thread
        // make progress. The state is tested again after each wake-up, since the context passes
        // through several states before it is ready; a failed one ends the loop too.
        while (PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) &&
               pa_context_get_state(context) != PA_CONTEXT_READY) {
            pa_threaded_mainloop_wait(loop);
        }
        // If the connection failed, `stream` stays null, which the destructor and
        // waitUntilRecording() both allow for.
        if (pa_context_get_state(context) == PA_CONTEXT_READY) {
            // At 25 samples a second with peak detection, each sample stands for the peak of 40 ms
            // of sound.
            const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 25, 1};
            stream = pa_stream_new(context, "peak", &spec, nullptr);
            pa_stream_set_read_callback(
                stream,
                [](pa_stream* s, size_t, void*) {
                    const void* data;
                    size_t bytes;
                    // Fragments must be dropped for the next one to be seen. A hole in the stream
                    // has bytes > 0 but null data and needs dropping as well; bytes == 0 means the
                    // buffer is empty, and then nothing may be dropped.
                    while (pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0)
                        pa_stream_drop(s);
                },
                nullptr);
            // PA_STREAM_DONT_MOVE ties the meter to the source it was given, so it does not wander
            // to another one when the default changes.
            pa_stream_connect_record(
                stream, source.c_str(), nullptr,
                pa_stream_flags_t(PA_STREAM_PEAK_DETECT | PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY));
        }
        pa_threaded_mainloop_unlock(loop);
    }
    ~LevelMeter() {
        pa_threaded_mainloop_lock(loop);
        if (stream) {
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        pa_context_disconnect(context);
        pa_context_unref(context);
        // The lock must be released before the loop is stopped: stopping waits for the loop's
        // thread, which needs that lock to finish.
        pa_threaded_mainloop_unlock(loop);
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }
    bool waitUntilRecording() {
        // Polls 200 times at 10 ms, about 2 s in all, taking the lock just for the look at the
        // state so the loop's thread can advance it in between.
        for (int i = 0; i < 200; ++i) {
            pa_threaded_mainloop_lock(loop);
            const bool ready = stream && pa_stream_get_state(stream) == PA_STREAM_READY;
            pa_threaded_mainloop_unlock(loop);
            if (ready) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
};

} // namespace

TEST_F(PulseProviderTest, PropertiesOfSourcesAndSinks) {
    AudioObjectID input = 0, output = 0;
    ASSERT_EQ(AudioObjectGetPropertyData(platform, kAudioObjectSystemObject, defaultInput, input), noErr);
    ASSERT_EQ(AudioObjectGetPropertyData(platform, kAudioObjectSystemObject, defaultOutput, output), noErr);
    // Ids are unsigned, so being greater than the system object's id also rules out 0, the answer
    // when there is no default device.
    EXPECT_GT(input, kAudioObjectSystemObject);
    EXPECT_NE(input, output);

    struct Case {
        const char* what;
        AudioObjectID device;
        std::string uid, name;
    };
    for (const auto& c : {Case{"default source", input, "virtual_mic", "Virtual_Microphone"},
                          Case{"default sink", output, "speakers", "Virtual_Speakers"}}) {
        // Names the case in every failure message inside the loop body, since both devices go
        // through the same lines.
        SCOPED_TRACE(c.what);
        std::string uid, name;
        double rate = 0;
        uint32_t transport = 0;
        ASSERT_EQ(AudioObjectGetPropertyData(platform, c.device, {kAudioDevicePropertyDeviceUID}, uid),
                  noErr);
        EXPECT_EQ(uid, c.uid);
        ASSERT_EQ(AudioObjectGetPropertyData(platform, c.device, {kAudioObjectPropertyName}, name), noErr);
        EXPECT_EQ(name, c.name);
        ASSERT_EQ(
            AudioObjectGetPropertyData(platform, c.device, {kAudioDevicePropertyNominalSampleRate}, rate),
            noErr);
        EXPECT_EQ(rate, 48000.0);
        ASSERT_EQ(
            AudioObjectGetPropertyData(platform, c.device, {kAudioDevicePropertyTransportType}, transport),
            noErr);
        EXPECT_EQ(transport, kAudioDeviceTransportTypeVirtual);
    }
    // The same device keeps its id; unknown objects and properties fail.
    AudioObjectID again = 0;
    ASSERT_EQ(AudioObjectGetPropertyData(platform, kAudioObjectSystemObject, defaultInput, again), noErr);
    EXPECT_EQ(again, input);
    std::string name;
    // An unknown object must give this exact error, while for an unknown property on a real device
    // any error will do.
    EXPECT_EQ(AudioObjectGetPropertyData(platform, 0x7FFF0000, {kAudioObjectPropertyName}, name),
              kAudioHardwareBadObjectError);
    EXPECT_NE(AudioObjectGetPropertyData(platform, input, {fourCC("zzzz")}, name), noErr);

    // A monitor is never an input device.
    setDefault("source", "speakers.monitor");
    // The query itself succeeds and answers 0, so callers have to check the id as well as the
    // status.
    ASSERT_EQ(AudioObjectGetPropertyData(platform, kAudioObjectSystemObject, defaultInput, again), noErr);
    EXPECT_EQ(again, 0u);
}

TEST_F(PulseProviderTest, DefaultInputListenerFiresOnTheMainQueueAndIsRemovedByItsHandle) {
    // Atomic because a listener called on the wrong thread is one of the failures looked for here;
    // the flag starts true and one such call turns it false for good.
    std::atomic<int> calls{0};
    std::atomic<bool> onMainQueue{true};
    auto listener = makeListenerBlock([&](uint32_t count, const AudioObjectPropertyAddress* addresses) {
        if (!mainQueue.get_executor().running_in_this_thread()) onMainQueue = false;
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(addresses[0].mSelector, kAudioHardwarePropertyDefaultInputDevice);
        ++calls;
    });
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(platform, kAudioObjectSystemObject, defaultInput, listener),
              noErr);
    run("pactl set-default-source virtual_mic2");
    runMainQueueUntil([&] { return calls > 0; });
    // Exactly one call: a single change of default must not be announced twice.
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(onMainQueue);

    AudioObjectID now = 0;
    std::string uid;
    ASSERT_EQ(AudioObjectGetPropertyData(platform, kAudioObjectSystemObject, defaultInput, now), noErr);
    ASSERT_EQ(AudioObjectGetPropertyData(platform, now, {kAudioDevicePropertyDeviceUID}, uid), noErr);
    EXPECT_EQ(uid, "virtual_mic2");

    // Does nothing and was not registered, so removing it has to fail and must leave the
    // registered listener in place. Blocks are told apart by their handle, not by the address they
    // are meant for.
    auto other = makeListenerBlock([](uint32_t, const AudioObjectPropertyAddress*) {});
    EXPECT_NE(AudioObjectRemovePropertyListenerBlock(platform, kAudioObjectSystemObject, defaultInput, other),
              noErr);
    ASSERT_EQ(
        AudioObjectRemovePropertyListenerBlock(platform, kAudioObjectSystemObject, defaultInput, listener),
        noErr);
    run("pactl set-default-source virtual_mic");
    // A later change reaches nobody: wait until the default has moved, then drain the queue.
    runMainQueueUntil([&] {
        AudioObjectID id = 0;
        return AudioObjectGetPropertyData(platform, kAudioObjectSystemObject, defaultInput, id) == noErr &&
               id != now;
    });
    mainQueue.restart();
    // Gives a wrongly queued call 200 ms to show up; the count must still be 1 from the first
    // switch.
    mainQueue.run_for(200ms);
    EXPECT_EQ(calls, 1);
}

TEST_F(PulseProviderTest, RunningStateFollowsRecordersButNotLevelMeters) {
    AudioObjectID mic = 0;
    ASSERT_EQ(AudioObjectGetPropertyData(platform, kAudioObjectSystemObject, defaultInput, mic), noErr);
    std::atomic<int> changes{0};
    auto listener = makeListenerBlock([&](uint32_t, const AudioObjectPropertyAddress*) { ++changes; });
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(platform, mic, runningSomewhere, listener), noErr);
    auto runningNow = [&] {
        // Starts at 7, which is neither answer, so a call that reports success without writing the
        // value fails the comparison with 0 or 1.
        uint32_t value = 7;
        EXPECT_EQ(AudioObjectGetPropertyData(platform, mic, runningSomewhere, value), noErr);
        return value;
    };
    EXPECT_EQ(runningNow(), 0u);

    {
        Child recorder({"parecord", "--device=virtual_mic", "--raw", "/dev/null"});
        // The count is expected to go up once per transition: 1 when recording starts, 2 when it
        // stops. A repeated notice for the same state would break the exact comparisons.
        runMainQueueUntil([&] { return changes >= 1; });
        EXPECT_EQ(changes, 1);
        EXPECT_EQ(runningNow(), 1u);
        // Stopped explicitly so that the second notice can be awaited while the test still
        // controls the order of events.
        recorder.stop();
        runMainQueueUntil([&] { return changes >= 2; });
    }
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(runningNow(), 0u);

    // A level meter on the same source is not a recorder.
    {
        LevelMeter meter("virtual_mic");
        // Without this wait the state could be read before the meter's stream exists, and the 0
        // below would prove nothing.
        ASSERT_TRUE(meter.waitUntilRecording());
        EXPECT_EQ(runningNow(), 0u);
    }
    ASSERT_EQ(AudioObjectRemovePropertyListenerBlock(platform, mic, runningSomewhere, listener), noErr);
}

TEST_F(PulseProviderTest, TapCarriesWhatThePlayersPlayAndFollowsTheDefaultSink) {
    // The empty list excludes no process, so the tap carries everything that is played.
    auto description = CATapDescription::initMonoGlobalTapButExcludeProcesses({});
    AudioObjectID tap = 0, aggregate = 0;
    ASSERT_EQ(AudioHardwareCreateProcessTap(platform, description, &tap), noErr);
    std::string uid;
    ASSERT_EQ(AudioObjectGetPropertyData(platform, tap, {kAudioTapPropertyUID}, uid), noErr);
    EXPECT_EQ(uid, description.uuid);
    AudioStreamBasicDescription format;
    ASSERT_EQ(AudioObjectGetPropertyData(platform, tap, {kAudioTapPropertyFormat}, format), noErr);
    EXPECT_EQ(format.mSampleRate, 48000.0);
    EXPECT_EQ(format.mChannelsPerFrame, 1u);
    // The aggregate device finds the tap by its uid, so the tap has to exist and its uid be read
    // first.
    ASSERT_EQ(AudioHardwareCreateAggregateDevice(
                  platform, {"VopraAudioTap", makeUUIDString(), true, false, {uid}}, &aggregate),
              noErr);
    double rate = 0;
    ASSERT_EQ(AudioObjectGetPropertyData(platform, aggregate, {kAudioDevicePropertyNominalSampleRate}, rate),
              noErr);
    EXPECT_EQ(rate, 48000.0);

    TapCollector collector;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(platform, aggregate, &TapCollector::proc, &collector, &proc), noErr);
    ASSERT_EQ(AudioDeviceStart(platform, aggregate, proc), noErr);
    run("paplay '" + sine + "'");
    ASSERT_EQ(AudioDeviceStop(platform, aggregate, proc), noErr);
    std::vector<float> first;
    {
        std::lock_guard guard(collector.mutex);
        first = collector.mono;
        // Sample times run on without gaps.
        for (size_t i = 1; i < collector.sampleTimes.size(); ++i)
            ASSERT_GT(collector.sampleTimes[i], collector.sampleTimes[i - 1]);
        collector.mono.clear();
    }
    // 2.5 s is 120000 frames out of the 144000 in the 3 s file, leaving half a second for start-up
    // and buffering.
    EXPECT_GE(first.size(), size_t(48000 * 2.5));
    // The pitch shows that the sample rate is right: 44100 Hz data taken for 48000 Hz would come
    // out near 479 crossings a second, far outside the 5 allowed.
    EXPECT_NEAR(risingCrossingsPerSecond(first, 48000), 440.0, 5.0);

    // Switch the default sink while capturing: the tap follows.
    ASSERT_EQ(AudioDeviceStart(platform, aggregate, proc), noErr);
    // Remembers the tap's own stream while it is still on the old monitor. Finding the same entry
    // on the new monitor later shows that it was moved, not replaced.
    const auto tapStream = recordStreamsOn("speakers.monitor");
    ASSERT_EQ(tapStream.size(), 1u);
    run("pactl set-default-sink speakers2");
    // First the platform itself has to report the new default; the look at the server's streams
    // comes afterwards.
    runMainQueueUntil([&] {
        AudioObjectID id = 0;
        std::string name;
        return AudioObjectGetPropertyData(platform, kAudioObjectSystemObject, defaultOutput, id) == noErr &&
               AudioObjectGetPropertyData(platform, id, {kAudioDevicePropertyDeviceUID}, name) == noErr &&
               name == "speakers2";
    });
    // The move has reached the server before anything plays there.
    const auto moved = [&] {
        const auto streams = recordStreamsOn("speakers2.monitor");
        return std::find(streams.begin(), streams.end(), tapStream.front()) != streams.end();
    };
    runMainQueueUntil(moved);
    // runMainQueueUntil() also returns when its 10 s are up, so the condition is checked once more
    // here.
    ASSERT_TRUE(moved()) << "the tap's stream is not on the new default's monitor";
    collector.mono.clear();
    run("paplay -d speakers2 '" + sine + "'");
    // Played on speakers2 alone, the tone can reach the collector only if the tap moved; otherwise
    // the level would stay near 0.
    EXPECT_GT(collector.rms(), 0.2f);
    ASSERT_EQ(AudioDeviceStop(platform, aggregate, proc), noErr);

    // Taken down in the reverse order of creation: the procedure belongs to the aggregate, and the
    // aggregate refers to the tap.
    EXPECT_EQ(AudioDeviceDestroyIOProcID(platform, aggregate, proc), noErr);
    EXPECT_EQ(AudioHardwareDestroyAggregateDevice(platform, aggregate), noErr);
    EXPECT_EQ(AudioHardwareDestroyProcessTap(platform, tap), noErr);
}

TEST_F(PulseProviderTest, EngineDeliversTheVirtualMicrophonesSpeechAtItsRate) {
    const std::string speech = pulseDir() + "/speech.wav";
    run("espeak-ng -w '" + speech + "' 'Good morning, this is the virtual microphone speaking.'");

    AudioObjectID mic2 = 0;
    // virtual_mic2 is made the default just long enough to learn its id. With virtual_mic back as
    // default, sound from the second microphone can only come through the explicit device choice
    // below.
    setDefault("source", "virtual_mic2");
    ASSERT_EQ(AudioObjectGetPropertyData(platform, kAudioObjectSystemObject, defaultInput, mic2), noErr);
    setDefault("source", "virtual_mic");

    auto engine = platform.makeEngine();
    auto& node = engine->inputNode();
    ASSERT_NE(node.audioUnit(), nullptr);
    // Point it away from the default, as the capture does with the device it chose.
    ASSERT_EQ(AudioUnitSetProperty(*node.audioUnit(), kAudioOutputUnitProperty_CurrentDevice,
                                   kAudioUnitScope_Global, 0, mic2),
              noErr);
    AudioObjectID current = 0;
    ASSERT_EQ(AudioUnitGetProperty(*node.audioUnit(), kAudioOutputUnitProperty_CurrentDevice,
                                   kAudioUnitScope_Global, 0, current),
              noErr);
    EXPECT_EQ(current, mic2);
    const auto format = node.outputFormatForBus(0);
    EXPECT_EQ(format.sampleRate, 48000.0);
    EXPECT_EQ(format.channelCount, 2u);

    std::mutex mutex;
    std::vector<float> received;
    std::vector<uint64_t> hostTimes;
    std::vector<uint32_t> lengths;
    // 960 frames are 20 ms at 48000 Hz. The block captures this test's locals by reference, so the
    // tap is removed before they go out of scope.
    node.installTapOnBus(0, 960, std::nullopt, [&](const AVAudioPCMBuffer& buffer, const AVAudioTime& when) {
        std::lock_guard guard(mutex);
        EXPECT_FALSE(buffer.format().isInterleaved);
        EXPECT_EQ(buffer.format().sampleRate, 48000.0);
        lengths.push_back(buffer.frameLength());
        hostTimes.push_back(when.hostTime);
        for (uint32_t f = 0; f < buffer.frameLength(); ++f) {
            // The buffer is not interleaved: each channel has its own array, and the mean of the
            // two gives one mono sample per frame.
            received.push_back(0.5f * (buffer.floatChannelData()[0][f] + buffer.floatChannelData()[1][f]));
        }
    });
    engine->prepare();
    ASSERT_NO_THROW(engine->start());
    run("paplay -d micfeed2 '" + speech + "'");
    engine->stop();
    node.removeTapOnBus(0);

    std::lock_guard guard(mutex);
    ASSERT_FALSE(lengths.empty());
    // Every block must be full, the last one included: an incomplete remainder may not turn up as
    // a shorter block.
    for (auto length : lengths)
        ASSERT_EQ(length, 960u);
    // Equal host times are accepted; only a step backwards fails.
    for (size_t i = 1; i < hostTimes.size(); ++i)
        ASSERT_GE(hostTimes[i], hostTimes[i - 1]);
    double energy = 0;
    for (float x : received)
        energy += double(x) * x;
    EXPECT_GT(std::sqrt(energy / double(received.size())), 0.01);
    // About as long as the speech (within what the stream buffers at either end).
    const double speechSeconds = std::stod(run("soxi -D '" + speech + "'"));
    EXPECT_NEAR(double(received.size()) / 48000.0, speechSeconds, 1.0);
}

TEST_F(PulseProviderTest, AServerThatStopsAnsweringFailsCallsAndIsReconnectedWhenItAnswersAgain) {
    const pid_t server = soundServerPid();
    // A search that found nothing must end the test here, before kill() is given -1.
    ASSERT_GT(server, 0);
    AudioObjectID mic = 0;
    ASSERT_EQ(AudioObjectGetPropertyData(platform, kAudioObjectSystemObject, defaultInput, mic), noErr);

    // SIGSTOP freezes the server but leaves its sockets open, so the client sees silence rather
    // than a closed connection, which is the case a time limit has to catch.
    kill(server, SIGSTOP);
    // Reads answer from the snapshot until something waits on the server in vain: then the connection is
    // dropped and every call fails until it answers again.
    auto engine = platform.makeEngine();
    bool startFailed = false;
    // The start is what waits on the server in vain; the property read after it depends on that
    // having happened.
    try {
        engine->start();
    } catch (const AudioError& error) {
        startFailed = error.kind() == AudioError::Kind::engineStartFailed;
    }
    AudioObjectID id = 0;
    const OSStatus whileStopped =
        AudioObjectGetPropertyData(platform, kAudioObjectSystemObject, defaultInput, id);
    // No fatal assertion stands between the two signals, so the server is resumed whatever the
    // results were. The checks come afterwards, since a frozen server would also stall the
    // teardown.
    kill(server, SIGCONT);

    EXPECT_EQ(whileStopped, kAudioHardwareNotRunningError);
    EXPECT_TRUE(startFailed);
    // The next call connects afresh; the device keeps its id.
    ASSERT_EQ(AudioObjectGetPropertyData(platform, kAudioObjectSystemObject, defaultInput, id), noErr);
    EXPECT_EQ(id, mic);
}

// Needs neither server nor fixture, as the transport is worked out from the property map alone.
TEST(PulseTransportType, FromTheDevicesProperties) {
    // Property sets as the servers report them for a laptop's codec, a headset, a dock and filters.
    struct Case {
        const char* name;
        std::map<std::string, std::string> properties;
        DeviceTransport expected;
    };
    // Neighbouring cases differ in little: the SoC codec has no bus and must still count as built
    // in, while the USB headset differs from the PCI codec in its bus alone. Filters and abstract
    // devices count as virtual.
    for (const auto& c : {
             Case{"PCI codec",
                  {{"device.api", "alsa"}, {"device.bus", "pci"}, {"device.class", "sound"}},
                  DeviceTransport::builtIn},
             Case{"SoC codec", {{"device.api", "alsa"}, {"device.class", "sound"}}, DeviceTransport::builtIn},
             Case{"internal form factor", {{"device.form_factor", "internal"}}, DeviceTransport::builtIn},
             Case{"USB headset",
                  {{"device.api", "alsa"}, {"device.bus", "usb"}, {"device.class", "sound"}},
                  DeviceTransport::usb},
             Case{"Bluetooth headset",
                  {{"device.api", "bluez5"}, {"device.bus", "bluetooth"}},
                  DeviceTransport::bluetooth},
             Case{"null sink", {{"device.class", "abstract"}}, DeviceTransport::virtualDevice},
             Case{"remapped source",
                  {{"device.class", "filter"}, {"device.master_device", "x.monitor"}},
                  DeviceTransport::virtualDevice},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(transportOf(c.properties), c.expected);
    }
}

// Uses non-fatal EXPECT checks throughout, because a fatal one would return early and leave
// PULSE_SERVER changed for later tests in the same process.
TEST(PulseProviderWithoutServer, EveryCallFailsAndNothingHangs) {
    const char* saved = std::getenv("PULSE_SERVER");
    // Copied at once, as the pointer from getenv may no longer be valid after setenv; `saved`
    // itself is later just compared with null.
    const std::string previous = saved ? saved : "";
    // Has to be set before the platform is made, so that its first connection already goes to the
    // missing socket.
    setenv("PULSE_SERVER", "unix:/nonexistent/vopra-no-server", 1);
    asio::io_context mainQueue;
    const Platform platform = makeLinuxPlatform(mainQueue.get_executor());

    AudioObjectID id = 0;
    EXPECT_EQ(AudioObjectGetPropertyData(platform, kAudioObjectSystemObject, defaultInput, id),
              kAudioHardwareNotRunningError);
    auto listener = makeListenerBlock([](uint32_t, const AudioObjectPropertyAddress*) {});
    EXPECT_NE(AudioObjectAddPropertyListenerBlock(platform, kAudioObjectSystemObject, defaultInput, listener),
              noErr);
    AudioObjectID tap = 0;
    EXPECT_NE(AudioHardwareCreateProcessTap(platform,
                                            CATapDescription::initMonoGlobalTapButExcludeProcesses({}), &tap),
              noErr);
    auto engine = platform.makeEngine();
    // Without a server the input node reports a sample rate of 0 instead of throwing; the error
    // comes from start().
    EXPECT_EQ(engine->inputNode().outputFormatForBus(0).sampleRate, 0.0);
    try {
        engine->start();
        // Reached only if start() did not throw. It records a failure and carries on, so the
        // environment is still restored.
        ADD_FAILURE() << "start should fail";
    } catch (const AudioError& error) {
        EXPECT_EQ(error.kind(), AudioError::Kind::engineStartFailed);
        EXPECT_FALSE(error.message().empty());
    }

    // A variable that was not set before is removed rather than set to an empty string, which
    // would be a different state.
    if (saved)
        setenv("PULSE_SERVER", previous.c_str(), 1);
    else
        unsetenv("PULSE_SERVER");
}

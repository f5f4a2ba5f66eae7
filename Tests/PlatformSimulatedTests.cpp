#include "Support/SimulatedPlatform.h"

#include "AudioTypes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

using namespace vopra;
using namespace std::chrono_literals;

namespace {

// GoogleTest builds a new fixture for each test, so devices, injected failures and the recorded
// call list start afresh and one test cannot disturb another.
class SimulatedPlatformTest : public ::testing::Test {
protected:
    SimulatedPlatformTest() : sim(mainQueue.get_executor()), platform(sim.platform()) {}

    // Runs the handlers that are ready, without blocking. An io_context that has run out of work
    // counts as stopped, and a later poll would return at once without running anything, so
    // restart has to come first on every call.
    void runMainQueue() {
        mainQueue.restart();
        mainQueue.poll();
    }

    // The declaration order matters: members are built from top to bottom, `sim` needs this
    // queue's executor and `platform` is obtained from `sim`. Destruction goes the other way, so
    // the queue outlives what posts to it.
    asio::io_context mainQueue;
    SimulatedPlatform sim;
    Platform platform;
};

const AudioObjectPropertyAddress defaultInput{kAudioHardwarePropertyDefaultInputDevice};
const AudioObjectPropertyAddress running{kAudioDevicePropertyDeviceIsRunningSomewhere};

struct Collector {
    std::vector<float> samples;
    std::vector<double> sampleTimes;
    static OSStatus proc(AudioObjectID, const AudioBufferList* input, const AudioTimeStamp* time,
                         void* client) {
        auto* self = static_cast<Collector*>(client);
        const auto& buffer = input->mBuffers[0];
        const auto* data = static_cast<const float*>(buffer.mData);
        self->samples.insert(self->samples.end(), data, data + buffer.mDataByteSize / 4);
        self->sampleTimes.push_back(time->mSampleTime);
        return noErr;
    }
};

} // namespace

TEST_F(SimulatedPlatformTest, PropertiesListenersAndFailures) {
    const auto mic = sim.hardware->addDevice(
        {.name = "USB Mic", .transport = DeviceTransport::usb, .nominalSampleRate = 44100});
    const auto other = sim.hardware->addDevice({.name = "Other"});
    sim.hardware->setDefaultInputDevice(mic);

    uint32_t id = 0;
    std::string name;
    uint32_t transport = 0;
    double rate = 0;
    ASSERT_EQ(AudioObjectGetPropertyData(platform, kAudioObjectSystemObject, defaultInput, id), noErr);
    EXPECT_EQ(id, mic);
    ASSERT_EQ(AudioObjectGetPropertyData(platform, mic, {kAudioObjectPropertyName}, name), noErr);
    EXPECT_EQ(name, "USB Mic");
    ASSERT_EQ(AudioObjectGetPropertyData(platform, mic, {kAudioDevicePropertyTransportType}, transport),
              noErr);
    EXPECT_EQ(transport, kAudioDeviceTransportTypeUSB);
    ASSERT_EQ(AudioObjectGetPropertyData(platform, mic, {kAudioDevicePropertyNominalSampleRate}, rate),
              noErr);
    EXPECT_EQ(rate, 44100);
    EXPECT_EQ(AudioObjectGetPropertyData(platform, mic, {kAudioObjectPropertyName}, rate),
              kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(AudioObjectGetPropertyData(platform, 999, {kAudioObjectPropertyName}, name),
              kAudioHardwareBadObjectError);

    // Listeners run on the main queue, once per change, and only the exact handle removes them.
    int defaultChanges = 0, runningChanges = 0;
    auto onDefault = makeListenerBlock([&](uint32_t count, const AudioObjectPropertyAddress* addresses) {
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(addresses[0].mSelector, kAudioHardwarePropertyDefaultInputDevice);
        ++defaultChanges;
    });
    auto onRunning =
        makeListenerBlock([&](uint32_t, const AudioObjectPropertyAddress*) { ++runningChanges; });
    ASSERT_EQ(
        AudioObjectAddPropertyListenerBlock(platform, kAudioObjectSystemObject, defaultInput, onDefault),
        noErr);
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(platform, mic, running, onRunning), noErr);

    sim.hardware->setDefaultInputDevice(other);
    sim.hardware->setRunningSomewhere(mic, true);
    sim.hardware->setRunningSomewhere(mic, true); // no change, no call
    EXPECT_EQ(defaultChanges, 0);                 // not before the main queue runs
    runMainQueue();
    EXPECT_EQ(defaultChanges, 1);
    EXPECT_EQ(runningChanges, 1);

    auto lookalike =
        makeListenerBlock([&](uint32_t, const AudioObjectPropertyAddress*) { ++defaultChanges; });
    EXPECT_NE(
        AudioObjectRemovePropertyListenerBlock(platform, kAudioObjectSystemObject, defaultInput, lookalike),
        noErr);
    EXPECT_EQ(
        AudioObjectRemovePropertyListenerBlock(platform, kAudioObjectSystemObject, defaultInput, onDefault),
        noErr);
    EXPECT_EQ(sim.hardware->listenerCount(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice),
              0u);

    // Removing the default device makes the default 0.
    sim.hardware->removeDevice(other);
    ASSERT_EQ(AudioObjectGetPropertyData(platform, kAudioObjectSystemObject, defaultInput, id), noErr);
    EXPECT_EQ(id, 0u);
    runMainQueue();
    EXPECT_EQ(defaultChanges, 1);

    // Failing statuses on demand.
    sim.hardware->failProperty(mic, kAudioDevicePropertyDeviceIsRunningSomewhere,
                               kAudioHardwareNotRunningError);
    uint32_t value = 0;
    EXPECT_EQ(AudioObjectGetPropertyData(platform, mic, running, value), kAudioHardwareNotRunningError);
    sim.hardware->failProperty(mic, kAudioDevicePropertyDeviceIsRunningSomewhere, noErr);
    EXPECT_EQ(AudioObjectGetPropertyData(platform, mic, running, value), noErr);
    EXPECT_EQ(value, 1u);
    sim.hardware->failOperation(SimulatedAudioHardware::Operation::addListener,
                                kAudioHardwareIllegalOperationError);
    EXPECT_EQ(AudioObjectAddPropertyListenerBlock(platform, mic, running, onRunning),
              kAudioHardwareIllegalOperationError);
}

TEST_F(SimulatedPlatformTest, TapAggregateDeviceAndIOProcedure) {
    const auto tapDescription = CATapDescription::initMonoGlobalTapButExcludeProcesses({});
    AudioObjectID tap = 0;
    ASSERT_EQ(AudioHardwareCreateProcessTap(platform, tapDescription, &tap), noErr);
    EXPECT_NE(tap, 0u);
    std::string uid;
    ASSERT_EQ(AudioObjectGetPropertyData(platform, tap, {kAudioTapPropertyUID}, uid), noErr);
    EXPECT_EQ(uid, tapDescription.uuid);
    sim.hardware->setTapUIDSelectorRefused(true);
    uint32_t size = 0;
    EXPECT_NE(AudioObjectGetPropertyDataSize(platform, tap, {kAudioTapPropertyUID}, size), noErr);
    EXPECT_EQ(AudioObjectGetPropertyDataSize(platform, tap, {kAudioDevicePropertyDeviceUID}, size), noErr);
    AudioStreamBasicDescription format;
    ASSERT_EQ(AudioObjectGetPropertyData(platform, tap, {kAudioTapPropertyFormat}, format), noErr);
    EXPECT_EQ(format.mSampleRate, 48000);

    AudioObjectID aggregate = 0;
    EXPECT_NE(
        AudioHardwareCreateAggregateDevice(platform, {"Tap", "X", true, false, {"unknown-tap"}}, &aggregate),
        noErr);
    ASSERT_EQ(AudioHardwareCreateAggregateDevice(platform, {"Tap", makeUUIDString(), true, false, {uid}},
                                                 &aggregate),
              noErr);

    Collector collector;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(platform, aggregate, &Collector::proc, &collector, &proc), noErr);
    sim.hardware->deliverIOCycle({1, 2}, 2, 0); // not started: nothing
    ASSERT_EQ(AudioDeviceStart(platform, aggregate, proc), noErr);
    sim.hardware->deliverIOCycle({0.5f, -0.5f, 0.25f, 0.75f}, 2, 512);
    ASSERT_EQ(AudioDeviceStop(platform, aggregate, proc), noErr);
    sim.hardware->deliverIOCycle({9, 9}, 2, 1024); // stopped: nothing
    EXPECT_EQ(collector.samples, (std::vector<float>{0.5f, -0.5f, 0.25f, 0.75f}));
    EXPECT_EQ(collector.sampleTimes, std::vector<double>{512});

    EXPECT_EQ(AudioDeviceDestroyIOProcID(platform, aggregate, proc), noErr);
    EXPECT_EQ(AudioHardwareDestroyAggregateDevice(platform, aggregate), noErr);
    EXPECT_EQ(AudioHardwareDestroyProcessTap(platform, tap), noErr);
    EXPECT_TRUE(sim.hardware->liveTaps().empty());
    EXPECT_EQ(sim.hardware->calls(),
              (std::vector<std::string>{"createProcessTap", "createAggregateDevice", "createAggregateDevice",
                                        "createIOProcID", "deviceStart", "deviceStop", "destroyIOProcID",
                                        "destroyAggregateDevice", "destroyProcessTap"}));

    sim.hardware->setProcessTapsAvailable(false);
    EXPECT_FALSE(AudioHardwareProcessTapsAvailable(platform));
    EXPECT_NE(AudioHardwareCreateProcessTap(platform, tapDescription, &tap), noErr);
}

TEST_F(SimulatedPlatformTest, EngineFollowsItsDeviceAndDeliversWhatTheTestHandsIn) {
    const auto mic = sim.hardware->addDevice({.name = "Mic", .nominalSampleRate = 44100, .channels = 2});
    sim.hardware->setDefaultInputDevice(mic);
    auto engine = platform.makeEngine();
    auto& node = engine->inputNode();
    ASSERT_NE(node.audioUnit(), nullptr);
    AudioObjectID current = 0;
    ASSERT_EQ(AudioUnitGetProperty(*node.audioUnit(), kAudioOutputUnitProperty_CurrentDevice,
                                   kAudioUnitScope_Global, 0, current),
              noErr);
    EXPECT_EQ(current, mic);
    EXPECT_NE(AudioUnitSetProperty(*node.audioUnit(), kAudioOutputUnitProperty_CurrentDevice,
                                   kAudioUnitScope_Global, 0, AudioObjectID(4242)),
              noErr);
    EXPECT_EQ(node.outputFormatForBus(0).sampleRate, 44100);
    EXPECT_EQ(node.outputFormatForBus(0).channelCount, 2u);

    std::vector<std::pair<uint32_t, uint64_t>> seen;
    node.installTapOnBus(0, 882, std::nullopt, [&](const AVAudioPCMBuffer& buffer, const AVAudioTime& when) {
        EXPECT_EQ(buffer.floatChannelData()[1][0], -1.0f);
        seen.emplace_back(buffer.frameLength(), when.hostTimeValid ? when.hostTime : 0);
    });
    auto simulated = sim.engines->latest();
    EXPECT_FALSE(simulated->deliver({{1, 1}, {-1, -1}})); // not started
    engine->prepare();
    engine->start();
    EXPECT_TRUE(simulated->deliver({{1, 1, 1}, {-1, -1, -1}}, 123456789));
    engine->stop();
    EXPECT_FALSE(simulated->deliver({{1}, {-1}}));
    EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, uint64_t>>{{3, 123456789}}));
    EXPECT_EQ(simulated->tapBufferSize(), 882u);

    sim.engines->failStarts(1, "device busy");
    auto failing = platform.makeEngine();
    try {
        failing->start();
        ADD_FAILURE() << "start should fail";
    } catch (const AudioError& error) {
        EXPECT_EQ(error, AudioError::engineStartFailed("device busy"));
    }
    EXPECT_NO_THROW(platform.makeEngine()->start());
}

// The facade's writer over the simulated file backend.
TEST_F(SimulatedPlatformTest, WriterPlacesWhatItIsGivenOnTheFilesTimeline) {
    const auto path =
        std::filesystem::temp_directory_path() / ("vopra-sim-" + std::to_string(getpid()) + ".m4a");
    auto writer = platform.makeWriter(path.string(), AVFileTypeAppleM4A);
    AVAssetWriterInput input(AVMediaTypeAudio, {{AVFormatIDKey, int64_t(kAudioFormatMPEG4AAC)},
                                                {AVSampleRateKey, 32000.0},
                                                {AVNumberOfChannelsKey, int64_t(1)}});
    ASSERT_TRUE(writer->canAddInput(input));
    writer->addInput(input);
    EXPECT_FALSE(input.isReadyForMoreMediaData()); // not started
    ASSERT_TRUE(writer->startWriting());
    writer->startSessionAtSourceTime(CMTime::zero());
    EXPECT_TRUE(std::filesystem::exists(path));

    const std::vector<float> samples{0.1f, 0.2f, 0.3f};
    CMAudioFormatDescriptionRef description;
    CMBlockBufferRef block;
    CMSampleBufferRef buffer;
    ASSERT_EQ(
        CMAudioFormatDescriptionCreate({32000, kAudioFormatLinearPCM, 9, 4, 1, 4, 1, 32, 0}, description),
        noErr);
    ASSERT_EQ(CMBlockBufferCreateWithMemoryBlock(12, block), noErr);
    ASSERT_EQ(CMBlockBufferReplaceDataBytes(samples.data(), *block, 0, 12), noErr);
    EXPECT_NE(CMBlockBufferReplaceDataBytes(samples.data(), *block, 4, 12), noErr);
    EXPECT_NE(CMAudioSampleBufferCreateReadyWithPacketDescriptions(block, description, 4,
                                                                   CMTimeMake(0, 32000), buffer),
              noErr);
    ASSERT_EQ(CMAudioSampleBufferCreateReadyWithPacketDescriptions(block, description, 3,
                                                                   CMTimeMake(640, 32000), buffer),
              noErr);
    EXPECT_TRUE(input.appendSampleBuffer(buffer));

    sim.aacFiles->failWrites(SimulatedAacFiles::diskFull());
    EXPECT_FALSE(input.appendSampleBuffer(buffer));
    EXPECT_EQ(writer->status(), AVAssetWriterStatus::failed);
    EXPECT_EQ(writer->error()->domain, "FFmpeg");
    EXPECT_EQ(writer->error()->code, -28);
    EXPECT_EQ(writer->error()->localizedDescription, "Cannot encode or write audio: No space left on device");
    EXPECT_EQ(writer->error()->userInfo.at(AVErrorFailureReasonKey), "No space left on device");
    EXPECT_FALSE(input.isReadyForMoreMediaData()); // a failed writer takes nothing more

    // 640 at 32 kHz past the session's start is frame 640 of the file.
    auto recorded = sim.aacFiles->latest()->writes();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].samples, samples);
    EXPECT_EQ(recorded[0].startFrame, 640);
    EXPECT_EQ(sim.aacFiles->latest()->settings().sampleRate, 32000u);
    int completions = 0;
    writer->finishWriting([&] { ++completions; });
    EXPECT_EQ(completions, 1);
    std::filesystem::remove(path);

    sim.aacFiles->failOpen(BackendError{}); // a failure that says nothing
    auto second = platform.makeWriter(path.string(), AVFileTypeAppleM4A);
    second->addInput(input);
    EXPECT_FALSE(second->startWriting());
    EXPECT_EQ(second->status(), AVAssetWriterStatus::failed);
    EXPECT_FALSE(second->error().has_value());

    // An input whose writer is gone takes nothing.
    struct BareWriter final : AVAssetWriter {
        BareWriter() : AVAssetWriter("/dev/null", AVFileTypeAppleM4A) {}
        bool settingsSupported(const AudioSettings&) const override { return true; }
        bool openFile(const AudioSettings&, PlatformError&) override { return true; }
        bool append(const CMSampleBuffer&, CMTime, PlatformError&) override { return true; }
        bool finish(PlatformError&) override { return true; }
    };
    auto bare = std::make_shared<BareWriter>();
    AVAssetWriterInput orphan(AVMediaTypeAudio, input.outputSettings());
    bare->addInput(orphan);
    ASSERT_TRUE(bare->startWriting());
    bare->startSessionAtSourceTime(CMTime::zero());
    ASSERT_TRUE(orphan.appendSampleBuffer(buffer));
    bare.reset();
    EXPECT_FALSE(orphan.isReadyForMoreMediaData());
    EXPECT_FALSE(orphan.appendSampleBuffer(buffer));
    std::filesystem::remove(path);
}

namespace {

// A sample buffer of interleaved float frames at `rate`.
CMSampleBufferRef sampleBuffer(const std::vector<float>& interleaved, uint32_t channels, double rate,
                               CMTime at) {
    CMAudioFormatDescriptionRef description;
    CMBlockBufferRef block;
    CMSampleBufferRef buffer;
    const uint32_t frameBytes = 4 * channels;
    EXPECT_EQ(CMAudioFormatDescriptionCreate(
                  {rate, kAudioFormatLinearPCM, 9, frameBytes, 1, frameBytes, channels, 32, 0}, description),
              noErr);
    EXPECT_EQ(CMBlockBufferCreateWithMemoryBlock(interleaved.size() * 4, block), noErr);
    EXPECT_EQ(CMBlockBufferReplaceDataBytes(interleaved.data(), *block, 0, interleaved.size() * 4), noErr);
    EXPECT_EQ(CMAudioSampleBufferCreateReadyWithPacketDescriptions(
                  block, description, int64_t(interleaved.size() / channels), at, buffer),
              noErr);
    return buffer;
}

AudioSettings aac(double rate, int64_t channels = 1) {
    return {{AVFormatIDKey, int64_t(kAudioFormatMPEG4AAC)},
            {AVSampleRateKey, rate},
            {AVNumberOfChannelsKey, channels}};
}

} // namespace

// What the facade's writer does before the backend sees anything: the settings it takes, where a file
// goes, a buffer of several channels mixed to mono and placed on the file's timeline by its time past the
// session's start.
TEST_F(SimulatedPlatformTest, WriterMixesToMonoAndPlacesBuffersFromTheSessionStart) {
    const auto path =
        std::filesystem::temp_directory_path() / ("vopra-sim-mix-" + std::to_string(getpid()) + ".m4a");
    auto writer = platform.makeWriter("file://" + path.string(), AVFileTypeAppleM4A);
    EXPECT_EQ(writer->outputURL(), path.string());
    struct Refused {
        const char* name;
        AudioSettings settings;
    };
    for (const auto& c :
         {Refused{"stereo", aac(32000, 2)}, Refused{"a rate the encoder does not take", aac(12345)},
          Refused{"no channel count",
                  {{AVFormatIDKey, int64_t(kAudioFormatMPEG4AAC)}, {AVSampleRateKey, 32000.0}}},
          Refused{"a bit rate out of range", [] {
                      auto a = aac(32000);
                      a[AVEncoderBitRateKey] = int64_t(4000);
                      return a;
                  }()}}) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(writer->canAddInput(AVAssetWriterInput(AVMediaTypeAudio, c.settings)));
    }
    AVAssetWriterInput input(AVMediaTypeAudio, aac(32000));
    ASSERT_TRUE(writer->canAddInput(input));
    writer->addInput(input);
    ASSERT_TRUE(writer->startWriting());
    writer->startSessionAtSourceTime(CMTimeMake(1000, 32000));
    // Stereo, half a second past the session in another timescale.
    ASSERT_TRUE(input.appendSampleBuffer(
        sampleBuffer({1.0f, -1.0f, 0.5f, 0.25f}, 2, 32000, CMTimeMake(1000 + 16000, 32000))));
    ASSERT_TRUE(input.appendSampleBuffer(sampleBuffer({0.5f}, 1, 32000, CMTimeMake(2000 + 32000, 64000))));
    // A buffer at another rate than the encoder's fails the writer.
    EXPECT_FALSE(input.appendSampleBuffer(sampleBuffer({0.5f}, 1, 16000, CMTimeMake(2000, 32000))));
    EXPECT_EQ(writer->status(), AVAssetWriterStatus::failed);
    const auto writes = sim.aacFiles->latest()->writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].samples, (std::vector<float>{0.0f, 0.375f}));
    EXPECT_EQ(writes[0].startFrame, 16000);
    EXPECT_EQ(writes[1].startFrame, 16000);
    EXPECT_EQ(sim.aacFiles->latest()->path, path.string());
    std::filesystem::remove(path);

    for (const auto& [url, type] :
         {std::pair<std::string, std::string>{path.string(), "com.microsoft.waveform-audio"},
          {"/tmp/folder/", AVFileTypeAppleM4A}}) {
        SCOPED_TRACE(url + " " + type);
        EXPECT_THROW(platform.makeWriter(url, type), PlatformErrorException);
    }
}

TEST_F(SimulatedPlatformTest, SleepersWakeOnlyWhenTimeIsMoved) {
    std::vector<std::string> order;
    // The coroutine reaches `order` and `platform` through the closure, so the closure needs a
    // name and must outlive every suspended sleeper. The parameters are taken by value and live in
    // the coroutine's own frame.
    auto sleeper = [&](std::string name, std::chrono::nanoseconds duration) -> asio::awaitable<void> {
        co_await platform.clock->sleep(duration);
        order.push_back(name);
    };
    const double start = platform.clock->now();
    asio::co_spawn(mainQueue, sleeper("late", 500ms), asio::detached);
    asio::co_spawn(mainQueue, sleeper("early", 300ms), asio::detached);
    asio::co_spawn(mainQueue, sleeper("no wait", 0ms), asio::detached);
    // This first poll carries each sleeper to its wait. A zero duration finishes without any
    // movement of the clock; the other two stay suspended, the nearest 0.3 s away.
    runMainQueue();
    EXPECT_EQ(order, std::vector<std::string>{"no wait"});
    order.clear();
    EXPECT_EQ(sim.clock->sleepers(), 2u);
    EXPECT_NEAR(sim.clock->nextDeadlineIn(), 0.3, 1e-9);

    // One millisecond short of the 0.3 s deadline, so nobody may wake.
    sim.clock->advance(0.299);
    runMainQueue();
    EXPECT_TRUE(order.empty());
    // A single step from 0.299 to 1.299 passes both deadlines. The sleepers must wake in the order
    // of their deadlines, 0.3 before 0.5, although "late" was spawned first.
    sim.clock->advance(1.0);
    runMainQueue();
    EXPECT_EQ(order, (std::vector<std::string>{"early", "late"}));
    EXPECT_NEAR(platform.clock->now() - start, 1.299, 1e-6);
}

// The facade over the backends themselves: what the simulated hardware's own cycle delivery bypasses.
TEST(FacadeAudioHardware, IOProceduresRunOnTheOutputMonitorAndStopWithTheirDevice) {
    asio::io_context mainQueue;
    auto devices = std::make_shared<SimulatedDeviceDirectory>();
    auto monitors = std::make_shared<SimulatedOutputMonitors>();
    FacadeAudioHardware hardware(devices, monitors, mainQueue.get_executor());

    AudioObjectID tap = 0;
    monitors->setFormat(std::nullopt); // no default output
    EXPECT_EQ(hardware.createProcessTap(CATapDescription::initMonoGlobalTapButExcludeProcesses({}), tap),
              kAudioHardwareBadDeviceError);
    EXPECT_EQ(hardware.createProcessTap(CATapDescription{"", true, false, {}, false}, tap),
              kAudioHardwareUnsupportedOperationError); // only everything that plays can be heard
    monitors->setFormat(OutputMonitorFormat{32000, 1});
    const auto description = CATapDescription::initMonoGlobalTapButExcludeProcesses({});
    ASSERT_EQ(hardware.createProcessTap(description, tap), noErr);
    AudioPropertyValue format;
    ASSERT_EQ(hardware.getPropertyData(tap, {kAudioTapPropertyFormat}, format), noErr);
    EXPECT_EQ(std::get<AudioStreamBasicDescription>(format).mSampleRate, 32000);
    AudioObjectID aggregate = 0;
    ASSERT_EQ(hardware.createAggregateDevice({"Tap", "agg", true, false, {description.uuid}}, aggregate),
              noErr);
    AudioPropertyValue rate;
    ASSERT_EQ(hardware.getPropertyData(aggregate, {kAudioDevicePropertyNominalSampleRate}, rate), noErr);
    EXPECT_EQ(std::get<double>(rate), 32000);

    Collector collector;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(hardware.createIOProcID(aggregate, &Collector::proc, &collector, proc), noErr);
    monitors->failStarts(1);
    EXPECT_EQ(hardware.deviceStart(aggregate, proc), kAudioHardwareUnspecifiedError);
    EXPECT_EQ(monitors->started(), 0u);
    ASSERT_EQ(hardware.deviceStart(aggregate, proc), noErr);
    ASSERT_EQ(hardware.deviceStart(aggregate, proc), noErr); // a second start changes nothing
    EXPECT_EQ(monitors->started(), 1u);

    const std::vector<float> block{0.25f, -0.25f, 0.5f};
    EXPECT_TRUE(monitors->deliver(OutputMonitorBlock{block.data(), 3, 1, 640, 123}));
    EXPECT_EQ(collector.samples, block);
    EXPECT_EQ(collector.sampleTimes, std::vector<double>{640});

    // Destroying the device stops its procedure's monitor: nothing keeps recording.
    ASSERT_EQ(hardware.destroyAggregateDevice(aggregate), noErr);
    EXPECT_EQ(monitors->started(), 0u);
    EXPECT_FALSE(monitors->deliver(OutputMonitorBlock{block.data(), 3, 1, 643, 124}));
    EXPECT_EQ(hardware.liveIOProcs(), 0u);
    EXPECT_EQ(collector.sampleTimes.size(), 1u);
}

TEST(FacadeAudioHardware, ListenersHearChangesOfTheDirectory) {
    asio::io_context mainQueue;
    auto devices = std::make_shared<SimulatedDeviceDirectory>();
    FacadeAudioHardware hardware(devices, std::make_shared<SimulatedOutputMonitors>(),
                                 mainQueue.get_executor());
    const auto mic = devices->addDevice({.name = "Mic"});
    const auto other = devices->addDevice({.name = "Other"});
    int calls = 0;
    auto listener = makeListenerBlock([&](uint32_t, const AudioObjectPropertyAddress*) { ++calls; });
    ASSERT_EQ(hardware.addPropertyListener(kAudioObjectSystemObject, defaultInput, listener), noErr);
    EXPECT_EQ(hardware.addPropertyListener(9999, defaultInput, listener), kAudioHardwareBadObjectError);

    devices->setDefaultInputDevice(mic);
    devices->setNominalSampleRate(other, 8000); // not watched
    devices->setDefaultInputDevice(mic);        // no change
    mainQueue.poll();
    EXPECT_EQ(calls, 1);
    devices->removeDevice(mic); // the default goes with it
    mainQueue.restart();
    mainQueue.poll();
    EXPECT_EQ(calls, 2);
    AudioPropertyValue value;
    ASSERT_EQ(hardware.getPropertyData(kAudioObjectSystemObject, defaultInput, value), noErr);
    EXPECT_EQ(std::get<uint32_t>(value), 0u);
    EXPECT_EQ(hardware.removePropertyListener(kAudioObjectSystemObject, defaultInput, listener), noErr);
    EXPECT_EQ(hardware.listenerCount(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice), 0u);
}

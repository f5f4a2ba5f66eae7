#include "Platform/Linux/PulseOutputMonitor.h"

#include "Linux/TestCommands.h"
#include "Platform/Linux/PulseDeviceDirectory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <sstream>
#include <thread>

using namespace vopra;
using vopra::linuxtest::Child;
using vopra::linuxtest::pulseDir;
using vopra::linuxtest::run;
using vopra::linuxtest::setDefault;
using namespace std::chrono_literals;

// The output monitor against the private sound server that scripts/test.sh starts (scripts/lib/services.sh):
// sinks "speakers" (default), "speakers2", "micfeed" and "micfeed2" (each with a silent player that keeps
// it clocked), "micfeed" remapped into the default source "virtual_mic". All at 48000 Hz.

namespace {

// --- which sinks are mixed in, from snapshots as the servers report them ---------------------------

PulseDevice sinkNamed(const std::string& name, uint32_t index, uint32_t module) {
    PulseDevice sink;
    sink.isSource = false;
    sink.name = name;
    sink.index = index;
    sink.monitorSourceName = name + ".monitor";
    sink.ownerModule = module;
    return sink;
}

PulseDevice monitorOf(const PulseDevice& sink, uint32_t index) {
    PulseDevice source;
    source.name = sink.monitorSourceName;
    source.index = index;
    source.isMonitor = true;
    return source;
}

// speakers (default, 0), headset (1), feed (2), each made by a module of its own; their monitors 10, 11, 12.
PulseSnapshot threeSinks() {
    PulseSnapshot snapshot;
    snapshot.defaultSinkName = "speakers";
    snapshot.sinks = {sinkNamed("speakers", 0, 100), sinkNamed("headset", 1, 101), sinkNamed("feed", 2, 102)};
    for (uint32_t i = 0; i < 3; ++i) snapshot.sources.push_back(monitorOf(snapshot.sinks[i], 10 + i));
    return snapshot;
}

PulseSinkInput playing(uint32_t sink, bool corked = false) { return {sink, corked, true, PA_INVALID_INDEX}; }
PulseSinkInput forwarded(uint32_t sink, uint32_t module) { return {sink, false, false, module}; }

TEST(PulseOutputMonitorSinks, EveryPlayingSinkButTheDefaultAndThoseHeardElsewhere) {
    struct Case {
        const char* what;
        std::function<void(PulseSnapshot&)> setUp;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"nothing plays", [](PulseSnapshot&) {}, {}},
        {"an application plays to the headset", [](PulseSnapshot& s) { s.sinkInputs = {playing(1)}; }, {"headset"}},
        {"the default is never an extra", [](PulseSnapshot& s) { s.sinkInputs = {playing(0)}; }, {}},
        {"a paused player is idle", [](PulseSnapshot& s) { s.sinkInputs = {playing(1, true)}; }, {}},
        {"two sinks play", [](PulseSnapshot& s) { s.sinkInputs = {playing(1), playing(2), playing(0)}; }, {"headset", "feed"}},
        {"a sink that is running only because its monitor is recorded",
         [](PulseSnapshot& s) {
             s.sinks[1].running = true;
             s.sourceOutputs = {{11, false, false, true}};
         },
         {}},
        {"PulseAudio: a remapped microphone names the feed's monitor as its master",
         [](PulseSnapshot& s) {
             s.sinkInputs = {playing(1), playing(2)};
             PulseDevice mic;
             mic.name = "virtual_mic";
             mic.index = 20;
             mic.properties["device.master_device"] = "feed.monitor";
             s.sources.push_back(mic);
         },
         {"headset"}},
        {"PipeWire: the remap's capture stream on the feed's monitor belongs to no client",
         [](PulseSnapshot& s) {
             s.sinkInputs = {playing(1), playing(2)};
             s.sourceOutputs = {{12, false, false, false}};
         },
         {"headset"}},
        {"an application recording a monitor does not hide it",
         [](PulseSnapshot& s) {
             s.sinkInputs = {playing(1)};
             s.sourceOutputs = {{11, false, false, true}};
         },
         {"headset"}},
        {"a combined sink over the speakers and the headset: the headset is heard, the combined sink is not",
         [](PulseSnapshot& s) {
             s.sinks.push_back(sinkNamed("combined", 3, 200));
             s.sources.push_back(monitorOf(s.sinks[3], 13));
             s.sinkInputs = {playing(3), forwarded(0, 200), forwarded(1, 200)};
         },
         {"headset"}},
        {"a loopback of the headset's monitor into the feed: the headset is heard where it arrives",
         [](PulseSnapshot& s) {
             s.sinkInputs = {playing(1), forwarded(2, 300)};
             s.sourceOutputs = {{11, false, false, false, 300}};
         },
         {"feed"}},
        {"a loopback of the headset into a microphone's feed (an echo path): the headset is heard",
         [](PulseSnapshot& s) {
             s.sinkInputs = {playing(1), forwarded(2, 300)};
             s.sourceOutputs = {{11, false, false, false, 300}, {12, false, false, false, 400}};
         },
         {"headset"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PulseSnapshot snapshot = threeSinks();
        c.setUp(snapshot);
        EXPECT_EQ(PulseOutputMonitor::playingSinks(snapshot, snapshot.defaultSinkName), c.expected);
    }
}

TEST(SampleQueue, KeepsTheNewestSamplesInOrderAndAddsThem) {
    SampleQueue queue;
    queue.reserve(4);
    const float first[] = {1, 2, 3};
    const float second[] = {4, 5, 6};
    queue.push(first, 3);
    queue.push(second, 3); // full: 1 and 2 go
    ASSERT_EQ(queue.size(), 4u);
    float out[3] = {10, 10, 10};
    queue.addTo(out, 3);
    EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{13, 14, 15}));
    queue.push(nullptr, 2); // a hole in the stream is silence
    float rest[3] = {0, 0, 0};
    queue.addTo(rest, 3);
    EXPECT_EQ(std::vector<float>(rest, rest + 3), (std::vector<float>{6, 0, 0}));
    EXPECT_EQ(queue.size(), 0u);
}

// --- against the sound server ------------------------------------------------------------------------

// What a monitor delivered, mono, with the sample time of each block.
struct Collector {
    std::mutex mutex;
    std::vector<float> samples;
    std::vector<double> sampleTimes;
    std::vector<uint32_t> frames;

    OutputMonitor::Callback callback() {
        return [this](const OutputMonitorBlock& block) {
            std::lock_guard guard(mutex);
            sampleTimes.push_back(block.sampleTime);
            frames.push_back(block.frames);
            samples.insert(samples.end(), block.samples, block.samples + size_t(block.frames) * block.channels);
        };
    }
    size_t size() {
        std::lock_guard guard(mutex);
        return samples.size();
    }
    std::vector<float> since(size_t mark) {
        std::lock_guard guard(mutex);
        return {samples.begin() + long(std::min(mark, samples.size())), samples.end()};
    }
    // Each block starts where the one before ended.
    void expectContinuous() {
        std::lock_guard guard(mutex);
        ASSERT_FALSE(sampleTimes.empty());
        EXPECT_EQ(sampleTimes.front(), 0.0);
        for (size_t i = 1; i < sampleTimes.size(); ++i) {
            ASSERT_EQ(sampleTimes[i], sampleTimes[i - 1] + frames[i - 1]) << "block " << i;
        }
    }
};

float rmsOf(const std::vector<float>& x) {
    double sum = 0;
    for (float v : x) sum += double(v) * v;
    return x.empty() ? 0.0f : float(std::sqrt(sum / double(x.size())));
}

// The amplitude of the `hz` component of the loudest second of `x` (a sine of amplitude a gives a).
double toneAmplitude(const std::vector<float>& x, double rate, double hz) {
    const size_t window = size_t(rate);
    double best = 0;
    for (size_t start = 0; start + window <= x.size(); start += window / 4) {
        std::complex<double> sum = 0;
        for (size_t i = 0; i < window; ++i) sum += double(x[start + i]) * std::polar(1.0, -2 * std::numbers::pi * hz * double(i) / rate);
        best = std::max(best, 2 * std::abs(sum) / double(window));
    }
    return best;
}

// Our record streams on a source, by the server's list.
int recordersOf(const std::string& source) {
    std::string index;
    std::istringstream sources(run("pactl list short sources 2>/dev/null"));
    for (std::string line; std::getline(sources, line);) {
        std::istringstream fields(line);
        std::string id, name;
        fields >> id >> name;
        if (name == source) index = id;
    }
    if (index.empty()) return 0;
    int count = 0;
    std::istringstream outputs(run("pactl list short source-outputs 2>/dev/null"));
    for (std::string line; std::getline(outputs, line);) {
        std::istringstream fields(line);
        std::string id, on;
        fields >> id >> on;
        if (on == index) ++count;
    }
    return count;
}

// A tone of amplitude 0.4 in both channels, heard once: PulseAudio averages the channels into mono (0.4),
// PipeWire adds them at -3 dB (0.57); heard twice would be 0.8 or more.
void expectHeardOnce(double amplitude, const char* what) {
    EXPECT_GT(amplitude, 0.3) << what;
    EXPECT_LT(amplitude, 0.65) << what;
}

template <class Condition>
bool waitUntil(Condition done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return done();
}

class OutputMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vopra::linuxtest::useTestServer()) GTEST_SKIP() << "needs the private sound server of scripts/test.sh";
        directory = std::make_shared<PulseDeviceDirectory>(std::make_shared<PulseConnection>());
        monitors = std::make_unique<PulseOutputMonitors>(directory);
        speech = pulseDir() + "/monitor-speech.wav";
        if (!std::filesystem::exists(speech)) {
            run("espeak-ng -w '" + speech + "' 'The quarterly numbers are ready, let us go through them together.'");
        }
        low = sine("monitor-sine440.wav", 440, 3);
        high = sine("monitor-sine1000.wav", 1000, 3);
    }
    void TearDown() override {
        if (IsSkipped()) return;
        if (monitor) monitor->stop();
        monitor.reset();
        setDefault("sink", "speakers");
    }

    static std::string sine(const std::string& name, int hz, int seconds) {
        const std::string path = pulseDir() + "/" + name;
        if (!std::filesystem::exists(path)) {
            run("sox -n -r 48000 -c 2 '" + path + "' synth " + std::to_string(seconds) + " sine " + std::to_string(hz) +
                " vol 0.4");
        }
        return path;
    }

    // A mono monitor at 48 kHz in 20 ms blocks, delivering.
    void startMonitor() {
        auto format = monitors->currentFormat(true);
        ASSERT_TRUE(format.ok());
        EXPECT_EQ(format->rate, 48000u);
        EXPECT_EQ(format->channels, 1u);
        monitor = monitors->make(*format, 960);
        ASSERT_TRUE(monitor->start(collector.callback()).ok());
        ASSERT_TRUE(waitUntil([&] { return collector.size() > 960 * 5; }, 5s));
    }

    std::shared_ptr<PulseDeviceDirectory> directory;
    std::unique_ptr<PulseOutputMonitors> monitors;
    std::unique_ptr<OutputMonitor> monitor;
    Collector collector;
    std::string speech, low, high;
};

} // namespace

TEST_F(OutputMonitorTest, HearsEverySinkThatPlaysButNotTheMicrophonesFeed) {
    ASSERT_NO_FATAL_FAILURE(startMonitor());
    // The speakers' silent player keeps the other sinks' monitors open (something plays there): a block's
    // worth is in their queues before any sound comes.
    std::this_thread::sleep_for(300ms);

    size_t mark = collector.size();
    run("paplay -d speakers2 '" + speech + "'");
    std::this_thread::sleep_for(200ms);
    EXPECT_GT(rmsOf(collector.since(mark)), 0.02f) << "speech on the second sink";

    mark = collector.size();
    {
        Child onDefault({"paplay", "-d", "speakers", low});
        Child onSecond({"paplay", "-d", "speakers2", high});
        std::this_thread::sleep_for(3200ms);
    }
    const auto both = collector.since(mark);
    expectHeardOnce(toneAmplitude(both, 48000, 440), "the default sink's tone");
    expectHeardOnce(toneAmplitude(both, 48000, 1000), "the second sink's tone");

    mark = collector.size();
    run("paplay -d micfeed '" + speech + "'");
    EXPECT_LT(rmsOf(collector.since(mark)), 1e-4f) << "the microphone's feed";

    // The previous default is an ordinary playing sink once the default moves away from it.
    setDefault("sink", "speakers2");
    std::this_thread::sleep_for(500ms);
    mark = collector.size();
    run("paplay -d speakers '" + low + "'");
    expectHeardOnce(toneAmplitude(collector.since(mark), 48000, 440), "the previous default");
    EXPECT_EQ(recordersOf("speakers2.monitor"), 1) << "the new default is recorded once";

    monitor->stop();
    collector.expectContinuous();
}

TEST_F(OutputMonitorTest, FollowsSinksThatComeAndGo) {
    ASSERT_NO_FATAL_FAILURE(startMonitor());
    const std::string module = run("pactl load-module module-null-sink sink_name=speakers3 rate=48000 2>/dev/null");
    ASSERT_FALSE(module.empty());
    struct Unload {
        std::string module;
        ~Unload() { run("pactl unload-module " + module + " 2>/dev/null"); }
    } unload{module.substr(0, module.find('\n'))};
    ASSERT_TRUE(waitUntil([] { return run("pactl list short sinks").find("speakers3") != std::string::npos; }, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(recordersOf("speakers3.monitor"), 0) << "an idle sink costs nothing";

    // A new, unclocked null sink runs at its player's latency: a player asking for a short one behaves as
    // a sound card does.
    size_t mark = collector.size();
    run("paplay --latency-msec=20 -d speakers3 '" + low + "'");
    std::this_thread::sleep_for(200ms);
    expectHeardOnce(toneAmplitude(collector.since(mark), 48000, 440), "the new sink");
    EXPECT_TRUE(waitUntil([] { return recordersOf("speakers3.monitor") == 0; }, 3s)) << "closed when idle";

    // Removed while it plays: the capture runs on.
    {
        Child player({"paplay", "--latency-msec=20", "-d", "speakers3", low});
        EXPECT_TRUE(waitUntil([] { return recordersOf("speakers3.monitor") == 1; }, 3s));
        std::this_thread::sleep_for(300ms);
        run("pactl unload-module " + unload.module);
        unload.module.clear();
        mark = collector.size();
        std::this_thread::sleep_for(1s);
    }
    EXPECT_NEAR(double(collector.since(mark).size()) / 48000.0, 1.0, 0.3) << "blocks keep coming";

    monitor->stop();
    collector.expectContinuous();
}

#include "Platform/Linux/PulseOutputMonitor.h"

#include "Linux/TestCommands.h"
#include "Platform/Linux/PulseDeviceDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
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
using vopra::linuxtest::recordStreamsOn;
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
    for (uint32_t i = 0; i < 3; ++i)
        snapshot.sources.push_back(monitorOf(snapshot.sinks[i], 10 + i));
    return snapshot;
}

PulseSinkInput playing(uint32_t sink, bool corked = false) {
    return {sink, corked, true, PA_INVALID_INDEX};
}
PulseSinkInput forwarded(uint32_t sink, uint32_t module) {
    return {sink, false, false, module};
}

TEST(PulseOutputMonitorSinks, AFeedStaysOutWhileItsRemapIsMissingFromTheListsForAMoment) {
    PulseSnapshot remapped = threeSinks();
    remapped.sinkInputs = {playing(1), playing(2)};
    remapped.sourceOutputs = {{12, false, false, false}};
    PulseSnapshot unlisted = remapped; // PipeWire's lists skip a stream while its format is set up again
    unlisted.sourceOutputs.clear();
    PulseSnapshot gone = unlisted;
    gone.sinks.pop_back();
    gone.sinkInputs = {playing(1)};

    const auto t0 = FeedMemory::Clock::time_point{} + std::chrono::hours(1);
    const std::vector<std::string> headset{"headset"}, both{"headset", "feed"};
    struct Step {
        const char* what;
        const PulseSnapshot& snapshot;
        FeedMemory::Clock::duration at;
        std::vector<std::string> expected;
    };
    const Step steps[] = {
        {"the remap is listed", remapped, 0s, headset},
        {"missing from one list", unlisted, 300ms, headset},
        {"still missing, within the grace", unlisted, 2200ms, headset},
        {"listed again", remapped, 2300ms, headset},
        {"missing again: the grace starts over", unlisted, 4000ms, headset},
        {"missing for longer than the grace: the remap went", unlisted, 6100ms, both},
        {"seen once more", remapped, 6200ms, headset},
        {"the sink went: forgotten", gone, 6300ms, headset},
        {"a new sink of that name, never seen feeding", unlisted, 6400ms, both},
    };
    FeedMemory memory;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const auto leaveOut = memory.update(step.snapshot, t0 + step.at);
        EXPECT_EQ(PulseOutputMonitor::mixedSinks(step.snapshot, step.snapshot.defaultSinkName, leaveOut),
                  step.expected);
    }
}

TEST(PulseOutputMonitorSinks, EverySinkButTheDefaultAndThoseHeardElsewhere) {
    struct Case {
        const char* what;
        std::function<void(PulseSnapshot&)> setUp;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"nothing plays: every other sink is ready for its first sound",
         [](PulseSnapshot&) {},
         {"headset", "feed"}},
        {"the default is never an extra",
         [](PulseSnapshot& s) { s.sinkInputs = {playing(0)}; },
         {"headset", "feed"}},
        {"a sink that plays comes first; a paused player or a sink running for its monitor's readers does "
         "not play",
         [](PulseSnapshot& s) {
             s.sinks[1].running = true;
             s.sourceOutputs = {{11, false, false, true}};
             s.sinkInputs = {playing(2), playing(1, true)};
         },
         {"feed", "headset"}},
        {"more sinks than streams: those that play are heard",
         [](PulseSnapshot& s) {
             for (uint32_t i = 3; i < 12; ++i) {
                 s.sinks.push_back(sinkNamed("hdmi" + std::to_string(i), i, 100 + i));
                 s.sources.push_back(monitorOf(s.sinks.back(), 10 + i));
             }
             s.sinkInputs = {playing(11)};
         },
         {"hdmi11", "headset", "feed", "hdmi3", "hdmi4", "hdmi5", "hdmi6", "hdmi7"}},
        {"PipeWire: a sink gets a stream once a player is there, paused or not",
         [](PulseSnapshot& s) {
             for (auto& sink : s.sinks)
                 sink.properties["object.serial"] = std::to_string(sink.index + 50);
             s.sinkInputs = {playing(2, true)};
         },
         {"feed"}},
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
        {"PipeWire: the remap's capture stream while it is unlinked (on no source) still names the feed",
         [](PulseSnapshot& s) {
             s.sinkInputs = {playing(1), playing(2)};
             s.sourceOutputs = {{PA_INVALID_INDEX, false, false, false}};
             s.sourceOutputs[0].target = "feed";
         },
         {"headset"}},
        {"an application recording a monitor does not hide it",
         [](PulseSnapshot& s) {
             s.sinkInputs = {playing(1)};
             s.sourceOutputs = {{11, false, false, true}};
         },
         {"headset", "feed"}},
        {"a combined sink over the speakers and the headset: the headset is heard, the combined sink is not",
         [](PulseSnapshot& s) {
             s.sinks.push_back(sinkNamed("combined", 3, 200));
             s.sources.push_back(monitorOf(s.sinks[3], 13));
             s.sinkInputs = {playing(3), forwarded(0, 200), forwarded(1, 200)};
         },
         {"headset", "feed"}},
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
        EXPECT_EQ(PulseOutputMonitor::mixedSinks(snapshot, snapshot.defaultSinkName), c.expected);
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
            samples.insert(samples.end(), block.samples,
                           block.samples + size_t(block.frames) * block.channels);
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
    for (float v : x)
        sum += double(v) * v;
    return x.empty() ? 0.0f : float(std::sqrt(sum / double(x.size())));
}

// The amplitude of the `hz` component of the loudest window of `x` (a second unless given; a sine of
// amplitude a gives a).
double toneAmplitude(const std::vector<float>& x, double rate, double hz, size_t window = 0) {
    if (window == 0) window = size_t(rate);
    double best = 0;
    for (size_t start = 0; start + window <= x.size(); start += window / 4) {
        std::complex<double> sum = 0;
        for (size_t i = 0; i < window; ++i)
            sum += double(x[start + i]) * std::polar(1.0, -2 * std::numbers::pi * hz * double(i) / rate);
        best = std::max(best, 2 * std::abs(sum) / double(window));
    }
    return best;
}

// Our record streams on a source, by the server's list.
int recordersOf(const std::string& source) {
    return int(recordStreamsOn(source).size());
}

// A tone of amplitude 0.4 in both channels, heard once: PulseAudio averages the channels into mono (0.4),
// PipeWire adds them at -3 dB (0.57); heard twice would be 0.8 or more.
void expectHeardOnce(double amplitude, const char* what) {
    EXPECT_GT(amplitude, 0.3) << what;
    EXPECT_LT(amplitude, 0.65) << what;
}

// The server's word for a sink's state: RUNNING, IDLE or SUSPENDED.
std::string sinkState(const std::string& sink) {
    std::istringstream sinks(run("pactl list short sinks 2>/dev/null"));
    for (std::string line; std::getline(sinks, line);) {
        std::istringstream fields(line);
        std::string id, name, driver, format, channels, rate, state;
        fields >> id >> name >> driver >> format >> channels >> rate >> state;
        if (name == sink) return state;
    }
    return "";
}

template <class Condition> bool waitUntil(Condition done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    return done();
}

class OutputMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vopra::linuxtest::useTestServer())
            GTEST_SKIP() << "needs the private sound server of scripts/test.sh";
        directory = std::make_shared<PulseDeviceDirectory>(std::make_shared<PulseConnection>());
        monitors = std::make_unique<PulseOutputMonitors>(directory);
        speech = pulseDir() + "/monitor-speech.wav";
        if (!std::filesystem::exists(speech)) {
            run("espeak-ng -w '" + speech +
                "' 'The quarterly numbers are ready, let us go through them together.'");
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
            run("sox -n -r 48000 -c 2 '" + path + "' synth " + std::to_string(seconds) + " sine " +
                std::to_string(hz) + " vol 0.4");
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
    const bool pipewire = run("pactl info").find("PipeWire") != std::string::npos;
    ASSERT_NO_FATAL_FAILURE(startMonitor());
    // On PulseAudio the second sink's stream is open before any sound comes (its silent player keeps the
    // sink running); on PipeWire it opens when a player appears.
    if (!pipewire) {
        EXPECT_TRUE(waitUntil([] { return recordersOf("speakers2.monitor") == 1; }, 5s));
    }

    size_t mark = collector.size();
    run("paplay -d speakers2 '" + speech + "'");
    // The speech's last blocks may still be on their way when the player ends.
    EXPECT_TRUE(waitUntil([&] { return rmsOf(collector.since(mark)) > 0.02f; }, 2s))
        << "speech on the second sink: rms " << rmsOf(collector.since(mark));

    mark = collector.size();
    {
        Child onDefault({"paplay", "-d", "speakers", low});
        Child onSecond({"paplay", "-d", "speakers2", high});
        std::this_thread::sleep_for(3200ms);
    }
    const auto both = collector.since(mark);
    expectHeardOnce(toneAmplitude(both, 48000, 440), "the default sink's tone");
    expectHeardOnce(toneAmplitude(both, 48000, 1000), "the second sink's tone");

    // PipeWire reports the remap's capture stream on no source while it is unlinked (its session manager
    // links it again now and then): it still names the feed, which stays out.
    const std::string pipewireSocket = pulseDir() + "/pipewire-0";
    struct Remap {
        std::string remote;
        void link(const char* how) const {
            for (const char* channel : {"FL", "FR"}) {
                run(std::string("pw-link ") + how + " -r '" + remote + "' micfeed:monitor_" + channel +
                    " input.virtual_mic:input_" + channel + " 2>&1");
            }
        }
        bool linked() const {
            return run("pw-link -l -r '" + remote + "' 2>&1").find("input.virtual_mic:input_") !=
                   std::string::npos;
        }
        ~Remap() {
            if (!remote.empty()) link("");
        }
    } remap;
    for (const bool unlinked : {false, true}) {
        if (unlinked) {
            if (!std::filesystem::exists(pipewireSocket)) break;
            remap.remote = pipewireSocket;
            remap.link("-d");
            EXPECT_TRUE(waitUntil([&] { return !remap.linked(); }, 3s)) << "the remap stays linked";
            directory->current(); // waits for the re-read of what the server announced
        }
        mark = collector.size();
        run("paplay -d micfeed '" + speech + "'");
        EXPECT_LT(rmsOf(collector.since(mark)), 1e-4f)
            << "the microphone's feed" << (unlinked ? ", its remap unlinked" : "");
    }

    // The previous default is an ordinary playing sink once the default moves away from it: the default's
    // stream moves to the new default's monitor, and the previous default gets a stream of its own (on
    // PipeWire once something plays there).
    const auto followed = recordStreamsOn("speakers.monitor");
    ASSERT_EQ(followed.size(), 1u);
    setDefault("sink", "speakers2");
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto onNew = recordStreamsOn("speakers2.monitor");
            const auto onPrevious = recordStreamsOn("speakers.monitor");
            return onNew == followed && (pipewire || (onPrevious.size() == 1 && onPrevious != followed));
        },
        5s))
        << "the streams did not settle on the new default";
    mark = collector.size();
    run("paplay -d speakers '" + low + "'");
    expectHeardOnce(toneAmplitude(collector.since(mark), 48000, 440), "the previous default");
    EXPECT_EQ(recordersOf("speakers2.monitor"), 1) << "the new default is recorded once";

    monitor->stop();
    collector.expectContinuous();
}

TEST_F(OutputMonitorTest, FollowsSinksThatComeAndGo) {
    // The test server has no automatic suspend of its own on PulseAudio; PipeWire's session manager
    // suspends idle sinks after a few seconds.
    const bool pipewire = run("pactl info").find("PipeWire") != std::string::npos;
    struct Unload {
        std::string module;
        ~Unload() {
            if (!module.empty()) run("pactl unload-module " + module + " 2>/dev/null");
        }
    };
    const auto load = [](const std::string& arguments) {
        const std::string module = run("pactl load-module " + arguments + " 2>/dev/null");
        return module.substr(0, module.find('\n'));
    };
    Unload suspend{pipewire ? "" : load("module-suspend-on-idle timeout=1")};
    ASSERT_NO_FATAL_FAILURE(startMonitor());
    Unload unload{load("module-null-sink sink_name=speakers3 rate=48000")};
    ASSERT_FALSE(unload.module.empty());
    ASSERT_TRUE(
        waitUntil([] { return run("pactl list short sinks").find("speakers3") != std::string::npos; }, 5s));
    // An idle sink costs nothing: what we have open on it lets it suspend, and a suspended sink delivers
    // nothing.
    EXPECT_TRUE(waitUntil([] { return sinkState("speakers3") == "SUSPENDED"; }, 10s))
        << sinkState("speakers3");
    EXPECT_LE(recordersOf("speakers3.monitor"), 1);

    size_t mark = collector.size();
    run("paplay --latency-msec=20 -d speakers3 '" + low + "'");
    std::this_thread::sleep_for(200ms);
    expectHeardOnce(toneAmplitude(collector.since(mark), 48000, 440), "the new sink");

    // Removed while it plays: the capture runs on, and it does not take the microphone for the sink (the
    // server would move a reader of the sink's monitor to the default source).
    {
        Child microphone({"paplay", "-d", "micfeed", high});
        Child player({"paplay", "--latency-msec=20", "-d", "speakers3", low});
        EXPECT_TRUE(waitUntil([] { return recordersOf("speakers3.monitor") == 1; }, 3s));
        std::this_thread::sleep_for(300ms);
        mark = collector.size();
        run("pactl unload-module " + unload.module);
        unload.module.clear();
        std::this_thread::sleep_for(1s);
    }
    const auto after = collector.since(mark);
    EXPECT_NEAR(double(after.size()) / 48000.0, 1.0, 0.3) << "blocks keep coming";
    EXPECT_LT(toneAmplitude(after, 48000, 1000, 960), 0.05) << "the microphone's feed";

    monitor->stop();
    collector.expectContinuous();
}

// A burst whose first 100 ms are 1000 Hz and the rest 440 Hz, stereo at 48 kHz, amplitude 0.4: where the
// stream first hears it, a lost start shows as 440 Hz.
std::vector<float> burst() {
    std::vector<float> out;
    for (int i = 0; i < 24000; ++i) {
        const double hz = i < 4800 ? 1000 : 440;
        const float v = float(0.4 * std::sin(2 * std::numbers::pi * hz * i / 48000));
        out.insert(out.end(), {v, v});
    }
    return out;
}

// How much of the burst's 1000 Hz start is in `heard`, in ms: the 5 ms pieces that hold it. A lost start
// is missing from them; a glitch inside costs only the pieces it touches.
double leadHeard(const std::vector<float>& heard) {
    constexpr size_t piece = 240;
    double heardMs = 0;
    for (size_t start = 0; start + piece <= heard.size(); start += piece) {
        const std::vector<float> part(heard.begin() + long(start), heard.begin() + long(start + piece));
        if (toneAmplitude(part, 48000, 1000, piece) > 0.25) heardMs += 5;
    }
    return heardMs;
}

// A player that has its stream (and its audio) ready, paused, and resumes it: a video on pause, a call's
// ringtone. The server shows its stream from the start; it starts to sound on resume.
class PausedPlayer {
public:
    explicit PausedPlayer(const std::string& sink, const std::vector<float>& samples) {
        if (!connection.ensureConnected()) return;
        PulseConnection::Lock lock(connection);
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
        stream = pa_stream_new(connection.context(), "paused player", &spec, nullptr);
        const uint32_t bytes = uint32_t(samples.size() * sizeof(float));
        const pa_buffer_attr attributes{uint32_t(-1), bytes, uint32_t(-1), uint32_t(-1), uint32_t(-1)};
        pa_stream_connect_playback(stream, sink.c_str(), &attributes, PA_STREAM_START_CORKED, nullptr,
                                   nullptr);
        data = samples;
    }
    ~PausedPlayer() {
        if (!stream) return;
        PulseConnection::Lock lock(connection);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
    // Fills the stream while paused; false when it did not get ready.
    bool ready() {
        const bool connected = waitUntil([&] { return state() == PA_STREAM_READY; }, 3s);
        if (!connected) return false;
        PulseConnection::Lock lock(connection);
        return pa_stream_write(stream, data.data(), data.size() * sizeof(float), nullptr, 0,
                               PA_SEEK_RELATIVE) == 0;
    }
    void resume() {
        PulseConnection::Lock lock(connection);
        if (pa_operation* op = pa_stream_cork(stream, 0, nullptr, nullptr)) pa_operation_unref(op);
    }

private:
    pa_stream_state_t state() {
        PulseConnection::Lock lock(connection);
        return stream ? pa_stream_get_state(stream) : PA_STREAM_FAILED;
    }

    PulseConnection connection;
    pa_stream* stream = nullptr;
    std::vector<float> data;
};

// The sink is suspended until the burst: a stream opened only once it plays misses the start.
TEST_F(OutputMonitorTest, ASinkThatStartsPlayingIsHeardFromItsFirstSound) {
    const bool pipewire = run("pactl info").find("PipeWire") != std::string::npos;
    const auto load = [](const std::string& arguments) {
        const std::string module = run("pactl load-module " + arguments + " 2>/dev/null");
        return module.substr(0, module.find('\n'));
    };
    struct Unload {
        std::string module;
        ~Unload() {
            if (!module.empty()) run("pactl unload-module " + module + " 2>/dev/null");
        }
    };
    // As a desktop's PulseAudio does; PipeWire's session manager suspends idle sinks itself.
    Unload suspend{pipewire ? "" : load("module-suspend-on-idle timeout=1")};
    Unload sink{load("module-null-sink sink_name=speakers3 rate=48000")};
    ASSERT_FALSE(sink.module.empty());
    ASSERT_TRUE(
        waitUntil([] { return run("pactl list short sinks").find("speakers3") != std::string::npos; }, 5s));
    ASSERT_NO_FATAL_FAILURE(startMonitor());

    const std::string path = pulseDir() + "/monitor-burst.raw";
    const auto samples = burst();
    {
        FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(file);
        std::fwrite(samples.data(), sizeof(float), samples.size(), file);
        std::fclose(file);
    }
    struct Case {
        const char* what;
        std::function<void()> play;
        double pipewireMinimum; // ms of the 100 ms start
    };
    const std::vector<Case> cases = {
        // PipeWire's pulse server does not let a reader leave the sink asleep and still hear every later
        // start, so there the sink's stream is opened when a player appears: of a new player's start,
        // 20-85 ms are heard by then.
        {"a player that starts",
         [&] {
             run("pacat --playback --raw --format=float32le --rate=48000 --channels=2 --latency-msec=20 -d "
                 "speakers3 '" +
                 path + "'");
         },
         10},
        {"a paused player that resumes (a video, a ringtone)",
         [&] {
             PausedPlayer player("speakers3", samples);
             ASSERT_TRUE(player.ready());
             std::this_thread::sleep_for(500ms); // the server has shown its stream by now
             player.resume();
             std::this_thread::sleep_for(700ms);
         },
         90},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(waitUntil([] { return sinkState("speakers3") == "SUSPENDED"; }, 15s))
            << sinkState("speakers3");
        const size_t mark = collector.size();
        c.play();
        std::this_thread::sleep_for(300ms);
        const double heard = leadHeard(collector.since(mark));
        std::printf("%s: %.0f ms of the burst's 100 ms start heard\n", c.what, heard);
        // PulseAudio's null sink loses 5-20 ms of it on waking; a stream opened once it plays, all of it.
        EXPECT_GE(heard, pipewire ? c.pipewireMinimum : 75.0);
        EXPECT_LE(heard, 105.0) << "heard once";
    }
    monitor->stop();
    collector.expectContinuous();
}

#include "MicrophoneCapture.h"
#include "SystemAudioCapture.h"

#include "AwaitSupport.h"
#include "Linux/SessionStart.h"
#include "Linux/TestCommands.h"
#include "Platform/Linux/LinuxPlatform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

using namespace vopra;
using vopra::linuxtest::Child;
using vopra::linuxtest::pulseDir;
using vopra::linuxtest::risingCrossingsPerSecond;
using vopra::linuxtest::run;
using vopra::linuxtest::setDefault;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Both capture sources against the private sound server that scripts/test.sh starts
// (scripts/lib/services.sh): sinks "speakers" (default), "speakers2", "micfeed", "micfeed2"; sources
// "virtual_mic" (default, fed by micfeed) and "virtual_mic2" (fed by micfeed2), all at 48000 Hz.

namespace {

const std::filesystem::path repositoryRoot =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();

// What a capture stream delivered, with when each buffer arrived.
struct Received {
    std::mutex mutex;
    std::vector<AudioBuffer> buffers;
    std::vector<Steady::time_point> arrivals;

    size_t size() {
        std::lock_guard guard(mutex);
        return buffers.size();
    }
    std::vector<float> samplesFrom(size_t first) {
        std::lock_guard guard(mutex);
        std::vector<float> all;
        for (size_t i = first; i < buffers.size(); ++i)
            all.insert(all.end(), buffers[i].samples.begin(), buffers[i].samples.end());
        return all;
    }
    // When the first buffer from `first` on whose level is above `rms` arrived.
    std::optional<Steady::time_point> firstLoud(size_t first, float rms) {
        std::lock_guard guard(mutex);
        for (size_t i = first; i < buffers.size(); ++i) {
            double sum = 0;
            for (float x : buffers[i].samples)
                sum += double(x) * x;
            if (!buffers[i].samples.empty() && std::sqrt(sum / double(buffers[i].samples.size())) > rms)
                return arrivals[i];
        }
        return std::nullopt;
    }
};

using vopra::linuxtest::settlePools;

float rmsOf(const std::vector<float>& x) {
    double sum = 0;
    for (float v : x)
        sum += double(v) * v;
    return x.empty() ? 0.0f : float(std::sqrt(sum / double(x.size())));
}

class CaptureTest : public ::testing::Test {
public:
    ~CaptureTest() override { EXPECT_TRUE(settlePools()); }
    // Ends the platform's threads (the device watcher, the sound-server loops) and the probes' before the
    // test changes the environment, which libpulse reads on them and libc does not guard.
    void dropPlatform() {
        platform = {};
        ASSERT_TRUE(settlePools());
    }

protected:
    void SetUp() override {
        if (!vopra::linuxtest::useTestServer())
            GTEST_SKIP() << "needs the private sound server of scripts/test.sh";
        platform = makeLinuxPlatform(mainQueue.get_executor());
        sine = vopra::linuxtest::sineFile("capture-sine440.wav", 3);
        longSine = vopra::linuxtest::sineFile("capture-sine440-long.wav", 8);
    }
    void TearDown() override {
        if (IsSkipped()) return; // no server: nothing to put back, and pactl would retry in vain
        // A consumer waiting on a stream holds the stream from its frame, and the stream holds the waiting
        // consumer: end the streams so the consumers finish instead of leaking the pair.
        for (auto& stream : consumed)
            stream->terminate();
        serveFor(50ms);
        setDefault("source", "virtual_mic");
        setDefault("sink", "speakers");
    }

    template <class T> T await(asio::awaitable<T> task) { return awaitOn(mainQueue, std::move(task)); }
    void consume(std::shared_ptr<AsyncStream<AudioBuffer>> stream, std::shared_ptr<Received> into) {
        consumed.push_back(stream);
        auto loop = [stream, into]() -> asio::awaitable<void> {
            while (auto buffer = co_await stream->next()) {
                std::lock_guard guard(into->mutex);
                into->buffers.push_back(std::move(*buffer));
                into->arrivals.push_back(Steady::now());
            }
        };
        asio::co_spawn(mainQueue, std::move(loop), asio::detached);
    }
    // Serves the main queue (listeners, the consumer) until `done` holds or `limit` passes.
    template <class Condition> bool serveUntil(Condition done, Steady::duration limit) {
        const auto deadline = Steady::now() + limit;
        while (!done() && Steady::now() < deadline) {
            mainQueue.restart();
            mainQueue.run_for(10ms);
        }
        return done();
    }
    void serveFor(Steady::duration time) {
        serveUntil([] { return false; }, time);
    }

    asio::io_context mainQueue;
    Platform platform; // after the queue: its listeners go before the queue does
    std::vector<std::shared_ptr<AsyncStream<AudioBuffer>>> consumed;
    std::string sine;
    std::string longSine;
};

} // namespace

TEST_F(CaptureTest, MicrophoneDeliversTheVirtualMicrophonesSpeechAt16kHz) {
    const std::string speech = pulseDir() + "/capture-speech.wav";
    if (!std::filesystem::exists(speech)) {
        run("espeak-ng -w '" + speech + "' 'Good morning everyone, the weekly planning meeting starts now.'");
    }
    auto capture = std::make_shared<MicrophoneCapture>(platform, AudioFormat::standard);
    auto received = std::make_shared<Received>();
    consume(capture->stream(), received);
    ASSERT_TRUE(serveUntil([&] { return received->size() > 5; }, 5s));

    const size_t before = received->size();
    const auto playStart = Steady::now();
    run("paplay -d micfeed '" + speech + "'");
    const double played = std::chrono::duration<double>(Steady::now() - playStart).count();
    serveFor(200ms);
    await(capture->stopCapture());
    serveFor(100ms);

    const auto speechSamples = received->samplesFrom(before);
    EXPECT_GT(rmsOf(speechSamples), 0.01f);
    // 16000 samples for every second that passed (the stream buffers a little at either end).
    EXPECT_NEAR(double(speechSamples.size()) / 16000.0, played + 0.2, 0.5);
    std::lock_guard guard(received->mutex);
    for (size_t i = 0; i < received->buffers.size(); ++i) {
        ASSERT_EQ(received->buffers[i].format, AudioFormat::standard);
        if (i > 0) {
            ASSERT_GE(received->buffers[i].timestamp, received->buffers[i - 1].timestamp);
        }
    }
}

TEST_F(CaptureTest, MicrophoneFollowsTheDefaultSourceWithinASecond) {
    auto capture = std::make_shared<MicrophoneCapture>(platform, AudioFormat::standard);
    auto received = std::make_shared<Received>();
    consume(capture->stream(), received);
    ASSERT_TRUE(serveUntil([&] { return received->size() > 5; }, 5s));

    // Only the second microphone hears it. The virtual microphone is a remap of a null sink's monitor:
    // idle, its first block takes about a second to come, where a real device answers at once. Keeping
    // it busy at low latency (another program listening) makes it behave like one.
    Child tone({"paplay", "--latency-msec=20", "-d", "micfeed2", longSine});
    Child listener({"parecord", "--latency-msec=20", "--device=virtual_mic2", "--raw", "/dev/null"});
    serveFor(500ms);
    const size_t before = received->size();
    EXPECT_FALSE(received->firstLoud(0, 0.1f));
    const auto changed = Steady::now();
    setDefault("source", "virtual_mic2");
    ASSERT_TRUE(serveUntil([&] { return received->firstLoud(before, 0.1f).has_value(); }, 5s));
    // How soon is measured in the plain build: a sanitizer build runs several times slower.
    if (!std::getenv("VOPRA_SANITIZER")) {
        EXPECT_LT(*received->firstLoud(before, 0.1f) - changed, 1s);
    }
    EXPECT_TRUE(await(capture->capturing()));
    await(capture->stopCapture());
}

TEST_F(CaptureTest, SystemAudioCapturesWhatPlaysAndFollowsTheDefaultSink) {
    auto capture = std::make_shared<SystemAudioCapture>(platform, AudioFormat::standard);
    auto received = std::make_shared<Received>();
    consume(capture->audioStream(), received);
    ASSERT_TRUE(serveUntil([&] { return received->size() > 5; }, 5s));
    ASSERT_TRUE(await(capture->capturing()));

    const size_t before = received->size();
    run("paplay '" + sine + "'");
    serveFor(200ms);
    const auto played = received->samplesFrom(before);
    EXPECT_NEAR(risingCrossingsPerSecond(played, 16000), 440.0, 5.0);
    {
        // Timestamps run on the device's sample clock from the start of capture: they rise with the
        // audio delivered, whatever the wall clock says.
        std::lock_guard guard(received->mutex);
        const auto& buffers = received->buffers;
        EXPECT_LT(buffers.front().timestamp, 0.5);
        size_t samples = 0;
        for (size_t i = 0; i < buffers.size(); ++i) {
            ASSERT_EQ(buffers[i].format, AudioFormat::standard);
            if (i > 0) {
                ASSERT_GT(buffers[i].timestamp, buffers[i - 1].timestamp);
            }
            samples += buffers[i].samples.size();
        }
        EXPECT_NEAR(buffers.back().timestamp - buffers.front().timestamp, double(samples) / 16000.0, 0.2);
    }

    setDefault("sink", "speakers2");
    serveFor(300ms); // the move reaches the server before the player starts
    const size_t moved = received->size();
    run("paplay -d speakers2 '" + sine + "'");
    serveFor(200ms);
    EXPECT_GT(rmsOf(received->samplesFrom(moved)), 0.2f);
    await(capture->stopCapture());
    EXPECT_FALSE(await(capture->capturing()));
}

TEST_F(CaptureTest, PermissionsAndDevicesFromTheSoundServer) {
    EXPECT_EQ(await(MicrophoneCapture::permissionStatus(platform)), AudioPermissionStatus::granted);
    EXPECT_EQ(await(MicrophoneCapture::requestPermission(platform)), AudioPermissionStatus::granted);
    EXPECT_EQ(await(TCCHelper::audioCapturePermissionStatus(platform)), 0);
    EXPECT_EQ(await(SystemAudioCapture::permissionStatus(platform)), AudioPermissionStatus::granted);
    EXPECT_EQ(await(SystemAudioCapture::requestPermission(platform)), AudioPermissionStatus::granted);
    // Sources only, no monitors, by name.
    EXPECT_EQ(MicrophoneCapture::listDevices(platform),
              (std::vector<AudioDevice>{{"virtual_mic", "Virtual_Microphone", true, true},
                                        {"virtual_mic2", "Second_Virtual_Microphone", false, true}}));

    const std::string previous = std::getenv("PULSE_SERVER");
    dropPlatform();
    setenv("PULSE_SERVER", "unix:/nonexistent/vopra-no-server", 1);
    platform = makeLinuxPlatform(mainQueue.get_executor());
    // Nobody refused: not determined until a server answers.
    EXPECT_EQ(await(MicrophoneCapture::permissionStatus(platform)), AudioPermissionStatus::notDetermined);
    EXPECT_EQ(await(MicrophoneCapture::requestPermission(platform)), AudioPermissionStatus::notDetermined);
    EXPECT_EQ(await(TCCHelper::audioCapturePermissionStatus(platform)), 2);
    EXPECT_EQ(await(SystemAudioCapture::requestPermission(platform)), AudioPermissionStatus::notDetermined);
    EXPECT_TRUE(MicrophoneCapture::listDevices(platform).empty());
    dropPlatform();
    setenv("PULSE_SERVER", previous.c_str(), 1);
}

// A sound server of this test's own, killed and started again at the same address. The microphone comes
// back through its watchdog, system audio through the provider, which opens the tap's stream again.
TEST_F(CaptureTest, BothSourcesComeBackAfterTheServerRestarts) {
    char pattern[] = "/tmp/vopra-capture-restart.XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    const std::string dir = pattern;
    {
        std::ofstream config(dir + "/default.pa");
        config << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << dir << "/native\n";
    }
    const std::vector<std::pair<std::string, std::string>> serverEnv = {
        {"HOME", dir}, {"XDG_RUNTIME_DIR", dir}, {"PULSE_RUNTIME_PATH", dir}, {"PULSE_STATE_PATH", dir}};
    const std::vector<std::string> serverArgs = {"pulseaudio",
                                                 "-n",
                                                 "-F",
                                                 dir + "/default.pa",
                                                 "--daemonize=no",
                                                 "--exit-idle-time=-1",
                                                 "--use-pid-file=no",
                                                 "--disallow-exit=yes",
                                                 "--log-target=file:" + dir + "/pulse.log"};
    // Undone however the test ends; declared before the server, so the server goes first.
    struct Restore {
        CaptureTest& test;
        std::string dir, previous;
        ~Restore() {
            test.dropPlatform();
            setenv("PULSE_SERVER", previous.c_str(), 1);
            std::filesystem::remove_all(dir);
        }
    } restore{*this, dir, std::getenv("PULSE_SERVER")};
    dropPlatform();
    setenv("PULSE_SERVER", ("unix:" + dir + "/native").c_str(), 1);
    const std::string loadDevices = "bash -c 'source \"" +
                                    (repositoryRoot / "scripts/lib/services.sh").string() +
                                    "\" && wait_for_sound_server \"" + dir +
                                    "/pulse.log\" && load_virtual_devices' >/dev/null 2>&1 && echo ok";

    auto server = std::make_unique<Child>(serverArgs, serverEnv);
    ASSERT_EQ(run(loadDevices), "ok\n");
    platform = makeLinuxPlatform(mainQueue.get_executor());

    auto capture = std::make_shared<MicrophoneCapture>(platform, AudioFormat::standard);
    auto received = std::make_shared<Received>();
    consume(capture->stream(), received);
    auto system = std::make_shared<SystemAudioCapture>(platform, AudioFormat::standard);
    auto systemReceived = std::make_shared<Received>();
    consume(system->audioStream(), systemReceived);
    EXPECT_TRUE(serveUntil([&] { return received->size() > 5 && systemReceived->size() > 5; }, 5s));

    server->stop(SIGKILL);
    serveFor(1s);
    server = std::make_unique<Child>(serverArgs, serverEnv);
    EXPECT_EQ(run(loadDevices), "ok\n");
    const auto serverBack = Steady::now();
    const std::pair<Received*, size_t> sources[] = {{received.get(), received->size()},
                                                    {systemReceived.get(), systemReceived->size()}};
    for (auto [source, before] : sources) {
        SCOPED_TRACE(source == received.get() ? "microphone" : "system audio");
        EXPECT_TRUE(serveUntil([&] { return source->size() > before + 5; }, 10s));
        std::lock_guard guard(source->mutex);
        ASSERT_GT(source->arrivals.size(), before);
        EXPECT_LT(source->arrivals[before] - serverBack, 5s);
    }
    EXPECT_TRUE(await(capture->capturing()));
    await(capture->stopCapture());
    await(system->stopCapture());

    server->stop();
}

TEST_F(CaptureTest, ASessionStartsWithAFewServerRoundTrips) {
    // A device read answers from the watcher's snapshot: connecting, one snapshot, the two streams and the
    // re-reads they cause, not a server query per property. The counts are the process's: the fixture's own
    // platform goes first, so that its connection is not counted.
    platform = {};
    const auto cost = vopra::linuxtest::measureSessionStart();
    EXPECT_TRUE(cost.bothDelivered);
    EXPECT_LE(cost.roundTrips, 8u);
    RecordProperty("roundTrips", int(cost.roundTrips));
    std::printf("session start: %llu round trips, %llu requests not waited for\n",
                static_cast<unsigned long long>(cost.roundTrips),
                static_cast<unsigned long long>(cost.backgroundRequests));
}

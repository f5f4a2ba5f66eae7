#include "AudioSession.h"

#include "AutomaticGainControl.h"
#include "AwaitSupport.h"
#include "Output.h"
#include "Support/SimulatedPlatform.h"
#include "VoiceActivityDetector.h"
#include "WebRTCAEC.h"

#include "Fixtures/voice/RunSync.h"
#include "Fixtures/voice/Speech.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>

using namespace vopra;
using namespace vopra::testing_voice;
using Source = AudioSourceType;

namespace {

// What the session handed to one of its four handlers.
struct Event {
    enum class Kind { vad, level, buffer, error };
    Kind kind;
    Source source = Source::microphone;
    float rms = 0, peak = 0;
    AudioBuffer buffer;
    VoiceActivityResult vad;
    std::string error;

    std::string label() const {
        switch (kind) {
        case Kind::vad:
            return "vad";
        case Kind::level:
            return "level " + std::string(rawValue(source));
        case Kind::buffer:
            return "buffer " + std::string(rawValue(source));
        case Kind::error:
            return "error " + error;
        }
        return "?";
    }
};

std::vector<std::string> labels(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& event : events)
        out.push_back(event.label());
    return out;
}

// The handlers record here from the session's strand; the test reads from its own thread.
struct Trace {
    std::mutex mutex;
    std::vector<Event> events;

    void add(Event event) {
        std::lock_guard guard(mutex);
        events.push_back(std::move(event));
    }
    std::vector<Event> all() {
        std::lock_guard guard(mutex);
        return events;
    }
    size_t count(Event::Kind kind) {
        std::lock_guard guard(mutex);
        return size_t(
            std::count_if(events.begin(), events.end(), [kind](const Event& e) { return e.kind == kind; }));
    }
};

// One buffer a source delivers: what is played into the simulated hardware, and the samples and timestamp
// the source hands to the session for it.
struct Feed {
    Source source;
    std::vector<float> played;
    uint32_t channels = 1;
    std::vector<float> samples;
    double timestamp = 0;
    uint64_t clock = 0; // host time (ns) for the microphone, sample time for system audio
};

Feed micFeed(std::vector<float> samples, uint64_t hostTime) {
    return {Source::microphone, samples, 1, samples, double(hostTime) / 1e9, hostTime};
}
Feed systemFeed(std::vector<float> samples, uint64_t sampleTime, double rate = 16000) {
    return {Source::systemAudio, samples, 1, samples, double(sampleTime) / rate, sampleTime};
}
// Fewer floats than channels: the system source delivers an empty buffer.
Feed emptySystemFeed(uint64_t sampleTime, double rate = 16000) {
    return {Source::systemAudio, {0.5f, -0.5f, 0.25f}, 4, {}, double(sampleTime) / rate, sampleTime};
}

std::vector<float> slice(const std::vector<float>& x, size_t from, size_t count) {
    return {x.begin() + long(from), x.begin() + long(from + count)};
}

// A held vowel at 140 Hz: a pitch that stays put, which the detector's pitch search can find.
std::vector<float> vowel(double rate, size_t count) {
    std::vector<float> x(count);
    for (size_t i = 0; i < count; ++i) {
        const double t = double(i) / rate;
        for (int h = 1; h <= 4; ++h)
            x[i] += float(0.2 / h * std::sin(2 * M_PI * 140 * h * t));
    }
    return x;
}

// Speech on both sides: a talker at the microphone (or a held vowel), another on the speakers. 8
// microphone buffers of 320 samples and 8 system buffers of 256, interleaved, with one empty buffer from
// each source: 2560 + 2048 samples, 5 and 4 detector frames of 512.
std::vector<Feed> conversation(double rate = 16000, bool heldVowel = false) {
    const auto near = heldVowel ? vowel(rate, 8000 + 320 * 8) : loadSpeech(kNearEndSpeech, rate);
    const auto far = loadSpeech(kFarEndSpeech, rate);
    std::vector<Feed> feeds;
    for (size_t i = 0; i < 8; ++i) {
        feeds.push_back(micFeed(slice(near, 8000 + 320 * i, 320), 1'000'000'000 + 20'000'000 * i));
        feeds.push_back(systemFeed(slice(far, 8000 + 256 * i, 256), 32000 + 256 * i, rate));
        if (i == 3) feeds.push_back(micFeed({}, 1'010'000'000 + 20'000'000 * i));
        if (i == 5) feeds.push_back(emptySystemFeed(32000 + 256 * i + 128, rate));
    }
    return feeds;
}

// The stages a microphone or system buffer is expected to pass through.
struct Stages {
    bool aec;
    bool agc;
    bool vad;
};

// The chain the session is expected to run, built from the processors themselves and fed in the same
// order, so its output is what the session must report.
class Reference {
public:
    Reference(Stages stages, const AudioSession::Config& config) {
        const double rate = config.outputFormat.sampleRate;
        if (stages.aec) aec = std::make_unique<WebRTCAEC>(int64_t(rate));
        if (stages.agc)
            agc =
                std::make_unique<AutomaticGainControl>(config.agcConfig, float(rate), context.get_executor());
        if (stages.vad)
            vad = std::make_unique<ExtendedVoiceActivityDetector>(config.vadConfig, context.get_executor());
        format = config.outputFormat;
    }

    std::vector<Event> expect(const Feed& feed) {
        std::vector<Event> out;
        std::vector<float> samples = feed.samples;
        if (feed.source == Source::microphone) {
            if (aec) aec->process(samples);
            if (agc) runSync(context, agc->process(samples));
        } else if (aec) {
            aec->feedReference(samples);
        }
        if (vad) {
            std::span<const float> view(samples);
            for (const auto& result : runSync(context, vad->process(view, format.sampleRate))) {
                out.push_back({.kind = Event::Kind::vad, .vad = result});
            }
        }
        double sum = 0, peak = 0;
        for (float x : samples) {
            sum += double(x) * double(x);
            peak = std::max(peak, double(std::fabs(x)));
        }
        const double rms = samples.empty() ? 0 : std::sqrt(sum / double(samples.size()));
        out.push_back(
            {.kind = Event::Kind::level, .source = feed.source, .rms = float(rms), .peak = float(peak)});
        out.push_back({.kind = Event::Kind::buffer,
                       .source = feed.source,
                       .buffer = AudioBuffer{std::move(samples), format, feed.timestamp}});
        return out;
    }

private:
    asio::io_context context;
    std::unique_ptr<WebRTCAEC> aec;
    std::unique_ptr<AutomaticGainControl> agc;
    std::unique_ptr<ExtendedVoiceActivityDetector> vad;
    AudioFormat format;
};

AudioStreamBasicDescription monoFloat(double rate) {
    return AudioStreamBasicDescription{
        rate, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 4, 1, 4, 1, 32, 0};
}

// A session over simulated hardware whose microphone and system tap both run at the session's rate, so
// the sources pass samples through as played. Records every handler call and every diagnostic line.
class SessionRig {
public:
    explicit SessionRig(AudioSession::Config config) {
        const double rate = config.outputFormat.sampleRate;
        mic = sim.hardware->addDevice({.name = "Built-in Mic", .nominalSampleRate = rate});
        speakers = sim.hardware->addDevice(
            {.name = "Speakers", .isInput = false, .isOutput = true, .nominalSampleRate = rate});
        sim.hardware->setDefaultInputDevice(mic);
        sim.hardware->setDefaultOutputDevice(speakers);
        sim.hardware->setTapFormat(monoFloat(rate));
        sim.hardware->setAggregateSampleRate(rate);
        setOutputCaptureForTesting([lines = lines](OutputStream stream, std::string_view line) {
            if (stream != OutputStream::err || !line.starts_with("[AudioSession]")) return;
            std::lock_guard guard(lines->mutex);
            lines->all.emplace_back(line);
        });
        session = std::make_shared<AudioSession>(sim.platformOn(mainQueue.get_executor()), std::move(config));
        auto t = trace;
        await(session->onAudioBuffer([t](const AudioBuffer& buffer, Source source) {
            t->add({.kind = Event::Kind::buffer, .source = source, .buffer = buffer});
        }));
        await(session->onVADResult(
            [t](const VoiceActivityResult& result) { t->add({.kind = Event::Kind::vad, .vad = result}); }));
        await(session->onError([t](const AudioError& error) {
            t->add({.kind = Event::Kind::error, .error = error.errorDescription()});
        }));
        await(session->onLevelMeter([t](float rms, float peak, Source source) {
            t->add({.kind = Event::Kind::level, .source = source, .rms = rms, .peak = peak});
        }));
    }
    ~SessionRig() {
        await(session->stop());
        session.reset();
        // A microphone watchdog asleep on the simulated clock holds its frame until the clock moves.
        sim.clock->advance(3600.0);
        mainQueue.restart();
        mainQueue.run_for(std::chrono::milliseconds(20));
        setOutputCaptureForTesting(nullptr);
    }

    template <class T> T await(asio::awaitable<T> task) { return awaitOn(mainQueue, std::move(task)); }

    // Runs the main queue until `done` holds; false after ten seconds.
    bool waitFor(const std::function<bool()>& done) { return runUntil(mainQueue, done); }

    // Starts the session and waits until the sources it asked for are capturing.
    void start() {
        await(session->start());
        const auto& config = session->config;
        ASSERT_TRUE(waitFor([&] {
            const auto engine = sim.engines->latest();
            const bool micReady =
                !config.enableMicrophone || (engine && engine->isRunning() && engine->tapInstalled());
            const bool systemReady = !config.enableSystemAudio || sim.hardware->runningIOProcs() == 1;
            return micReady && systemReady;
        })) << "the sources did not start";
    }

    // Plays one buffer into its source and waits until the session has reported it.
    void play(const Feed& feed) {
        const size_t before = trace->count(Event::Kind::buffer);
        if (feed.source == Source::microphone) {
            ASSERT_TRUE(sim.engines->latest()->deliver({feed.played}, feed.clock))
                << "the microphone is not running";
        } else {
            const auto devices = sim.hardware->liveAggregateDevices();
            ASSERT_EQ(devices.size(), 1u);
            if (feed.played.size() % feed.channels == 0) {
                sim.hardware->deliverIOCycle(feed.played, feed.channels, double(feed.clock));
            } else { // no monitor delivers that: straight to the I/O procedure
                sim.hardware->deliverTornIOCycle(*devices.begin(), feed.played, feed.channels,
                                                 double(feed.clock));
            }
        }
        ASSERT_TRUE(waitFor([&] { return trace->count(Event::Kind::buffer) == before + 1; }))
            << "no buffer reported for the " << rawValue(feed.source) << " buffer at " << feed.timestamp;
    }

    std::vector<std::string> sessionLines() {
        std::lock_guard guard(lines->mutex);
        return lines->all;
    }
    bool sourcesReleased() {
        const auto engine = sim.engines->latest();
        return (!engine || !engine->isRunning()) && sim.hardware->runningIOProcs() == 0 &&
               sim.hardware->liveTaps().empty() && sim.hardware->liveAggregateDevices().empty();
    }

    asio::io_context mainQueue;
    SimulatedPlatform sim{mainQueue.get_executor()};
    AudioObjectID mic = 0;
    AudioObjectID speakers = 0;
    std::shared_ptr<Trace> trace = std::make_shared<Trace>();
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> all;
    };
    std::shared_ptr<Lines> lines = std::make_shared<Lines>();
    std::shared_ptr<AudioSession> session;
};

double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Every event as expected, in order: the labels first (the order is the readable part of a failure),
// then each one's content.
void expectTrace(const std::vector<Event>& got, const std::vector<Event>& want, double from, double to) {
    ASSERT_EQ(labels(got), labels(want));
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i) + " (" + got[i].label() + ")");
        const auto& g = got[i];
        const auto& w = want[i];
        switch (g.kind) {
        case Event::Kind::vad:
            EXPECT_EQ(g.vad.isSpeech, w.vad.isSpeech);
            EXPECT_FLOAT_EQ(g.vad.probability, w.vad.probability);
            EXPECT_GE(g.vad.timestamp, from);
            EXPECT_LE(g.vad.timestamp, to);
            break;
        case Event::Kind::level:
            EXPECT_NEAR(g.rms, w.rms, 1e-6f + 1e-5f * w.rms);
            EXPECT_EQ(g.peak, w.peak);
            break;
        case Event::Kind::buffer:
            EXPECT_EQ(g.buffer.samples, w.buffer.samples);
            EXPECT_EQ(g.buffer.format, w.buffer.format);
            EXPECT_DOUBLE_EQ(g.buffer.timestamp, w.buffer.timestamp);
            break;
        case Event::Kind::error:
            EXPECT_EQ(g.error, w.error);
            break;
        }
    }
}

std::string startLine(const AudioSession::Config& c) {
    auto flag = [](bool value) { return value ? std::string("true") : std::string("false"); };
    return "[AudioSession] Starting \u2014 mic=" + flag(c.enableMicrophone) +
           " sys=" + flag(c.enableSystemAudio) + " AEC=" + flag(c.enableAEC) + " AGC=" + flag(c.enableAGC);
}

const std::vector<std::string> stopLines = {
    "[AudioSession] stop: cancelling tasks",       "[AudioSession] stop: stopping mic capture...",
    "[AudioSession] stop: mic capture stopped",    "[AudioSession] stop: stopping system capture...",
    "[AudioSession] stop: system capture stopped", "[AudioSession] stop: done",
};

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

AudioSession::Config configure(bool mic, bool sys, bool aec, bool agc, bool vad) {
    AudioSession::Config config;
    config.enableMicrophone = mic;
    config.enableSystemAudio = sys;
    config.enableAEC = aec;
    config.enableAGC = agc;
    config.enableVAD = vad;
    return config;
}

// Plays the conversation's buffers of the enabled sources and checks the reported trace against the
// reference chain. Returns the events.
std::vector<Event> playConversation(SessionRig& rig, Reference& reference, const std::vector<Feed>& feeds) {
    const auto& config = rig.session->config;
    std::vector<Event> want;
    const size_t first = rig.trace->all().size();
    const double from = now();
    for (const auto& feed : feeds) {
        const bool enabled =
            feed.source == Source::microphone ? config.enableMicrophone : config.enableSystemAudio;
        if (!enabled) continue;
        rig.play(feed);
        if (::testing::Test::HasFatalFailure()) return {};
        for (auto& event : reference.expect(feed))
            want.push_back(std::move(event));
    }
    const double to = now();
    auto all = rig.trace->all();
    std::vector<Event> got(all.begin() + long(first), all.end());
    expectTrace(got, want, from, to);
    return got;
}

} // namespace

TEST(AudioSession, EachConfigurationRunsItsStagesAndReportsEveryBuffer) {
    struct Case {
        AudioSession::Config config;
        Stages stages;     // what the microphone's buffers pass through, and whether the detector runs
        size_t vadResults; // frames of 512 in what the detector was fed
    };
    using C = AudioSession::Config;
    auto highQuality = C::standard;
    highQuality.outputFormat = AudioFormat::highQuality;
    auto narrowband = C::standard;
    narrowband.outputFormat = AudioFormat{8000, 1, 32};
    // clang-format off
    const std::vector<Case> cases = {
        //         mic    sys    AEC    AGC    VAD        AEC    AGC    VAD
        {configure(true,  true,  true,  true,  true),  {true,  true,  true},  9},
        {configure(true,  true,  true,  true,  false), {true,  true,  false}, 0},
        {configure(true,  true,  true,  false, true),  {true,  false, true},  9},
        {configure(true,  true,  true,  false, false), {true,  false, false}, 0},
        {configure(true,  true,  false, true,  true),  {false, true,  true},  9},
        {configure(true,  true,  false, true,  false), {false, true,  false}, 0},
        {configure(true,  true,  false, false, true),  {false, false, true},  9},
        {configure(true,  true,  false, false, false), {false, false, false}, 0},
        // Echo cancellation needs both sources.
        {configure(true,  false, true,  true,  true),  {false, true,  true},  5},
        {configure(true,  false, true,  true,  false), {false, true,  false}, 0},
        {configure(true,  false, true,  false, true),  {false, false, true},  5},
        {configure(true,  false, true,  false, false), {false, false, false}, 0},
        {configure(true,  false, false, true,  true),  {false, true,  true},  5},
        {configure(true,  false, false, true,  false), {false, true,  false}, 0},
        {configure(true,  false, false, false, true),  {false, false, true},  5},
        {configure(true,  false, false, false, false), {false, false, false}, 0},
        // System audio never gets gain control; the detector still hears it when asked for.
        {configure(false, true,  true,  true,  true),  {false, true,  true},  4},
        {configure(false, true,  true,  true,  false), {false, true,  false}, 0},
        {configure(false, true,  true,  false, true),  {false, false, true},  4},
        {configure(false, true,  true,  false, false), {false, false, false}, 0},
        {configure(false, true,  false, true,  true),  {false, true,  true},  4},
        {configure(false, true,  false, true,  false), {false, true,  false}, 0},
        {configure(false, true,  false, false, true),  {false, false, true},  4},
        {configure(false, true,  false, false, false), {false, false, false}, 0},
        {C::standard,                                   {true,  true,  true},  9},
        {C::micOnly,                                    {false, true,  true},  5},
        {C::systemOnly,                                 {false, false, false}, 0},
        // The detector's frame follows its own configuration (512 samples), not the output rate; its pitch
        // search follows the buffers' rate (it searches only below 10240 Hz).
        {highQuality,                                   {true,  true,  true},  9},
        {narrowband,                                    {true,  true,  true},  9},
    };
    // clang-format on
    for (const auto& c : cases) {
        const auto& config = c.config;
        SCOPED_TRACE(startLine(config) + " VAD=" + (config.enableVAD ? "true" : "false") + " at " +
                     std::to_string(int(config.outputFormat.sampleRate)) + " Hz");
        const auto feeds = conversation(config.outputFormat.sampleRate);
        SessionRig rig(config);
        Reference reference(c.stages, config);

        EXPECT_TRUE(rig.sessionLines().empty());
        rig.start();
        if (HasFatalFailure()) return;
        EXPECT_TRUE(rig.await(rig.session->active()));
        EXPECT_EQ(rig.sessionLines(), std::vector<std::string>{startLine(config)});

        // A second start writes nothing and creates no second source.
        rig.await(rig.session->start());
        EXPECT_EQ(rig.sessionLines(), std::vector<std::string>{startLine(config)});
        EXPECT_EQ(rig.sim.engines->engines().size(), config.enableMicrophone ? 1u : 0u);
        EXPECT_EQ(rig.sim.hardware->liveTaps().size(), config.enableSystemAudio ? 1u : 0u);

        const auto got = playConversation(rig, reference, feeds);
        if (HasFatalFailure()) return;

        size_t vad = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            const auto& event = got[i];
            if (event.kind == Event::Kind::vad) ++vad;
            EXPECT_NE(event.kind, Event::Kind::error);
            if (event.kind != Event::Kind::buffer) continue;
            // Each buffer comes right after its level; an empty one has levels 0 and 0.
            ASSERT_GT(i, 0u);
            const auto& level = got[i - 1];
            EXPECT_EQ(level.source, event.source);
            if (event.buffer.samples.empty()) {
                EXPECT_EQ(level.rms, 0.0f);
                EXPECT_EQ(level.peak, 0.0f);
            }
        }
        EXPECT_EQ(vad, c.vadResults);
        // System audio comes out as it went in, whatever the configuration; the microphone as it went in
        // only when neither echo cancellation nor gain control runs on it.
        std::vector<std::vector<float>> micIn, micOut, systemIn, systemOut;
        for (const auto& feed : feeds) {
            if (feed.source == Source::microphone && config.enableMicrophone) micIn.push_back(feed.samples);
            if (feed.source == Source::systemAudio && config.enableSystemAudio)
                systemIn.push_back(feed.samples);
        }
        for (const auto& event : got) {
            if (event.kind != Event::Kind::buffer) continue;
            (event.source == Source::microphone ? micOut : systemOut).push_back(event.buffer.samples);
        }
        EXPECT_EQ(systemOut, systemIn);
        ASSERT_EQ(micOut.size(), micIn.size());
        if (config.enableMicrophone) {
            EXPECT_EQ(micOut == micIn, !c.stages.aec && !c.stages.agc);
        }

        rig.await(rig.session->stop());
        EXPECT_FALSE(rig.await(rig.session->active()));
        EXPECT_TRUE(rig.sourcesReleased());
        EXPECT_EQ(rig.sessionLines(), plus({startLine(config)}, stopLines));
        // A second stop writes nothing.
        rig.await(rig.session->stop());
        EXPECT_EQ(rig.sessionLines(), plus({startLine(config)}, stopLines));
    }
}

TEST(AudioSession, StoppingASessionNeverStartedWritesNothing) {
    SessionRig rig(AudioSession::Config::standard);
    rig.await(rig.session->stop());
    EXPECT_FALSE(rig.await(rig.session->active()));
    EXPECT_TRUE(rig.sessionLines().empty());
    EXPECT_TRUE(rig.sim.engines->engines().empty());
    EXPECT_TRUE(rig.sim.hardware->calls().empty());
}

TEST(AudioSession, ARestartKeepsTheHandlersAndBeginsWithFreshSourcesAndProcessors) {
    SessionRig rig(AudioSession::Config::standard);
    const auto feeds = conversation();
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        // Fresh processors: the second run matches a chain that starts from nothing again.
        Reference reference({true, true, true}, rig.session->config);
        rig.start();
        if (HasFatalFailure()) return;
        EXPECT_EQ(rig.sim.engines->engines().size(), size_t(run + 1));
        playConversation(rig, reference, feeds);
        if (HasFatalFailure()) return;
        rig.await(rig.session->stop());
        EXPECT_TRUE(rig.sourcesReleased());
    }
    const auto line = startLine(AudioSession::Config::standard);
    EXPECT_EQ(rig.sessionLines(), plus(plus({line}, stopLines), plus({line}, stopLines)));
}

TEST(AudioSession, ASystemSourceThatFailsIsReportedAndTheMicrophoneGoesOn) {
    SessionRig rig(AudioSession::Config::standard);
    rig.sim.hardware->failOperation(SimulatedAudioHardware::Operation::createAggregateDevice,
                                    kAudioHardwareUnspecifiedError);
    rig.await(rig.session->start());
    ASSERT_TRUE(rig.waitFor([&] { return rig.trace->count(Event::Kind::error) == 1; }));
    EXPECT_EQ(labels(rig.trace->all()),
              std::vector<std::string>{"error System audio capture is not available"});
    EXPECT_TRUE(rig.await(rig.session->active()));

    ASSERT_TRUE(
        rig.waitFor([&] { return rig.sim.engines->latest() && rig.sim.engines->latest()->tapInstalled(); }));
    // Echo cancellation was made (both sources were asked for) and goes on with no reference.
    Reference reference({true, true, true}, rig.session->config);
    auto feeds = conversation();
    std::erase_if(feeds, [](const Feed& f) { return f.source == Source::systemAudio; });
    const auto before = rig.trace->all().size();
    const double from = now();
    std::vector<Event> want;
    for (const auto& feed : feeds) {
        rig.play(feed);
        ASSERT_FALSE(HasFatalFailure());
        for (auto& event : reference.expect(feed))
            want.push_back(std::move(event));
    }
    const auto all = rig.trace->all();
    expectTrace({all.begin() + long(before), all.end()}, want, from, now());
}

TEST(AudioSession, AMicrophoneThatCannotStartIsReportedAndSystemAudioGoesOn) {
    SessionRig rig(AudioSession::Config::standard);
    rig.sim.engines->failStarts(-1, "no input");
    rig.await(rig.session->start());
    ASSERT_TRUE(rig.waitFor([&] { return rig.trace->count(Event::Kind::error) == 1; }));
    EXPECT_EQ(labels(rig.trace->all()),
              std::vector<std::string>{"error Failed to start audio engine: no input"});
    EXPECT_TRUE(rig.await(rig.session->active()));
    ASSERT_TRUE(rig.waitFor([&] { return rig.sim.hardware->runningIOProcs() == 1; }));
    const auto feed = conversation()[1];
    ASSERT_EQ(feed.source, Source::systemAudio);
    rig.play(feed);
    ASSERT_FALSE(HasFatalFailure());
    const auto all = rig.trace->all();
    EXPECT_EQ(all.back().buffer.samples, feed.samples);
}

TEST(AudioSession, ARateTheEchoCancellerCannotTakeIsLoggedAndTheSessionRunsWithoutIt) {
    // The processing module takes nothing below 8000 Hz.
    auto config = AudioSession::Config::standard;
    config.outputFormat = AudioFormat{4000, 1, 32};
    SessionRig rig(config);
    rig.start();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(rig.sessionLines(),
              (std::vector<std::string>{startLine(config),
                                        "[AudioSession] WARNING: Failed to init WebRTC AEC: Audio "
                                        "processing error: Failed to create WebRTC AudioProcessing"}));
    // At this rate the detector's pitch search runs, on the rate of the buffers it is given.
    Reference reference({false, true, true}, config);
    playConversation(rig, reference, conversation(4000, true));
}

namespace {

// Stands in for the processing module in a session: records which frames reach it, by the position
// written into each frame's first sample, and leaves them as they are.
struct FrameLog {
    static inline std::mutex mutex;
    static inline std::vector<std::pair<char, int64_t>> calls; // 'r' render, 'c' capture; first sample
    static inline int token = 0;

    static WebRTCAPMHandle* create(int, int) {
        std::lock_guard guard(mutex);
        calls.clear();
        return reinterpret_cast<WebRTCAPMHandle*>(&token);
    }
    static int render(WebRTCAPMHandle*, float* frame) {
        std::lock_guard guard(mutex);
        calls.emplace_back('r', int64_t(frame[0]));
        return 0;
    }
    static int capture(WebRTCAPMHandle*, float* frame) {
        std::lock_guard guard(mutex);
        calls.emplace_back('c', int64_t(frame[0]));
        return 0;
    }
    static void delay(WebRTCAPMHandle*, int) {}
    static void destroy(WebRTCAPMHandle*) {}
    static std::vector<std::pair<char, int64_t>> all() {
        std::lock_guard guard(mutex);
        return calls;
    }
};

struct FakeModuleInstalled {
    FakeModuleInstalled() {
        WebRTCAEC::Bridge::setForTesting(WebRTCAEC::Bridge{
            FrameLog::create, FrameLog::render, FrameLog::capture, FrameLog::delay, FrameLog::destroy});
    }
    ~FakeModuleInstalled() { WebRTCAEC::Bridge::setForTesting(std::nullopt); }
};

constexpr double kRate = 16000;
constexpr size_t kBlock = 320; // 20 ms, both sources
constexpr size_t kFrame = 160; // the canceller's 10 ms
// Reference sample r and microphone sample m are the same moment when r = m + kReferenceLead: the system
// source started 5 ms before the microphone.
constexpr int64_t kReferenceLead = 80;

// One block of a source: samples that carry their own position (1-based, so that 0 stays silence), and
// when the block reaches the session.
struct Arrival {
    Source source;
    size_t index;
    double at; // seconds after the scene's start
    size_t size = kBlock;
};

// Each source delivers `blocks` blocks of 20 ms; block i is complete at (i + 1) × 20 ms of its own time
// and arrives `latency(source, i)` seconds after that (never before the block ahead of it). Sorted by
// arrival, the microphone first on a tie.
std::vector<Arrival> schedule(size_t blocks, const std::function<double(Source, size_t)>& latency) {
    std::vector<Arrival> out;
    double micAt = 0, referenceAt = 0;
    auto microseconds = [](double seconds) { return std::round(seconds * 1e6) / 1e6; };
    for (size_t i = 0; i < blocks; ++i) {
        const double end = double((i + 1) * kBlock) / kRate;
        micAt = std::max(micAt, microseconds(end + latency(Source::microphone, i)));
        referenceAt = std::max(referenceAt, microseconds(end - double(kReferenceLead) / kRate +
                                                         latency(Source::systemAudio, i)));
        out.push_back({Source::microphone, i, micAt});
        out.push_back({Source::systemAudio, i, referenceAt});
    }
    std::stable_sort(out.begin(), out.end(), [](const Arrival& a, const Arrival& b) {
        if (a.at != b.at) return a.at < b.at;
        if (a.source != b.source) return a.source == Source::microphone;
        return a.index < b.index;
    });
    return out;
}

std::vector<float> positions(size_t index, size_t size = kBlock) {
    std::vector<float> x(size);
    for (size_t i = 0; i < size; ++i)
        x[i] = float(index * size + i + 1);
    return x;
}

AudioSession::Config cancellerOnly() {
    auto config = configure(true, true, true, false, false);
    config.outputFormat = AudioFormat{kRate, 1, 32};
    return config;
}

// Delivers the blocks in the order of `arrivals`, moving the simulated clock to each arrival time (after
// `start`), and lets the session handle each one before the next. Checks after every microphone block that
// no earlier one is still waiting (the bound on holding a block back). With `stop`, stops the session (a
// block still waiting for its reference comes out then). Returns the microphone samples reported.
std::vector<float> deliver(SessionRig& rig, const std::vector<Arrival>& arrivals, double start,
                           bool stop = true) {
    for (const auto& arrival : arrivals) {
        const double wait = start + arrival.at - rig.sim.clock->now();
        if (wait > 0) rig.sim.clock->advance(wait);
        const auto samples = positions(arrival.index, arrival.size);
        if (arrival.source == Source::microphone) {
            EXPECT_TRUE(rig.sim.engines->latest()->deliver({samples}, 0));
        } else {
            const auto devices = rig.sim.hardware->liveAggregateDevices();
            EXPECT_EQ(devices.size(), 1u);
            if (devices.empty()) return {};
            rig.sim.hardware->deliverIOCycle(samples, 1, double(arrival.index * arrival.size));
        }
        // The capture's wake-up, then two round trips through the session's strand: it has taken the
        // block by then.
        drainUntilIdle(rig.mainQueue);
        rig.await(rig.session->active());
        rig.await(rig.session->active());
        if (arrival.source != Source::microphone) continue;
        size_t micReported = 0;
        for (const auto& event : rig.trace->all())
            if (event.kind == Event::Kind::buffer && event.source == Source::microphone) ++micReported;
        // Blocks come in order from 0: all but this one are out.
        EXPECT_GE(micReported, arrival.index)
            << "a microphone block waited past the next one, at block " << arrival.index;
    }
    if (stop) rig.await(rig.session->stop());
    std::vector<float> out;
    for (const auto& event : rig.trace->all())
        if (event.kind == Event::Kind::buffer && event.source == Source::microphone)
            out.insert(out.end(), event.buffer.samples.begin(), event.buffer.samples.end());
    return out;
}

} // namespace

TEST(AudioSession, TheCancellerGetsEachReferenceFrameBeforeTheMicrophoneFrameOfTheSameMoment) {
    const size_t blocks = 40;
    // Latencies in seconds on top of a block's end; the first block of each source comes without delay,
    // so the session learns both time lines at once.
    struct Case {
        const char* name;
        std::function<double(Source, size_t)> latency;
    };
    const std::vector<Case> cases = {
        {"in step", [](Source, size_t) { return 0.0; }},
        {"reference 15 ms behind",
         [](Source s, size_t i) { return s == Source::systemAudio && i > 0 ? 0.015 : 0.0; }},
        {"reference in pairs",
         [](Source s, size_t i) { return s == Source::systemAudio && i % 2 == 1 ? 0.02 : 0.0; }},
        {"microphone in pairs",
         [](Source s, size_t i) { return s == Source::microphone && i % 2 == 1 ? 0.02 : 0.0; }},
        {"both in threes, out of phase",
         [](Source s, size_t i) {
             const size_t phase = s == Source::microphone ? i % 3 : (i + 1) % 3;
             return i == 0 ? 0.0 : 0.02 * double(2 - phase);
         }},
        {"jitter",
         [](Source s, size_t i) {
             const size_t k = i * 7 + (s == Source::microphone ? 3 : 0);
             return i % 5 == 0 ? 0.0 : 0.001 * double(k % 19);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModuleInstalled fake;
        SessionRig rig(cancellerOnly());
        rig.start();
        if (HasFatalFailure()) return;
        const auto arrivals = schedule(blocks, c.latency);
        const auto out = deliver(rig, arrivals, rig.sim.clock->now());
        if (HasFatalFailure()) return;

        // Every microphone sample comes out, in order, one canceller frame late.
        ASSERT_EQ(out.size(), blocks * kBlock);
        for (size_t i = kFrame; i < out.size(); ++i)
            ASSERT_EQ(out[i], float(i - kFrame + 1)) << "sample " << i;

        // Before the capture frame of microphone samples [m, m + 160), every reference frame that ends by
        // the same moment (m + 160 + kReferenceLead) has been rendered; and no more than one frame beyond:
        // the canceller sees one steady delay.
        int64_t renderedEnd = 0; // reference samples rendered so far
        size_t captures = 0;
        for (const auto& [kind, first] : FrameLog::all()) {
            if (kind == 'r') {
                EXPECT_EQ(first, renderedEnd + 1) << "reference frames out of order";
                renderedEnd = first - 1 + int64_t(kFrame);
                continue;
            }
            const int64_t micEnd = first - 1 + int64_t(kFrame);
            const int64_t sameMoment = micEnd + kReferenceLead;
            EXPECT_GE(renderedEnd, sameMoment - int64_t(kFrame) + 1)
                << "capture frame at " << first - 1 << " came before its reference";
            EXPECT_LE(renderedEnd, sameMoment + int64_t(kFrame)) << "capture frame at " << first - 1;
            ++captures;
        }
        EXPECT_EQ(captures, blocks * kBlock / kFrame);
    }
}

TEST(AudioSession, AMicrophoneBlockWaitsForItsReferenceOnlyWhileTheSystemSourceKeepsUp) {
    FakeModuleInstalled fake;
    SessionRig rig(cancellerOnly());
    rig.start();
    ASSERT_FALSE(HasFatalFailure());
    // Both in step for 5 blocks; then the system source goes quiet for 10 microphone blocks, and comes
    // back 10 ms behind the microphone.
    std::vector<Arrival> arrivals;
    auto micCount = [&] {
        size_t n = 0;
        for (const auto& event : rig.trace->all())
            if (event.kind == Event::Kind::buffer && event.source == Source::microphone) ++n;
        return n;
    };
    auto at = [](size_t block) { return double((block + 1) * kBlock) / kRate; };
    for (size_t i = 0; i < 5; ++i) {
        arrivals.push_back({Source::systemAudio, i, at(i) - double(kReferenceLead) / kRate});
        arrivals.push_back({Source::microphone, i, at(i)});
    }
    for (size_t i = 5; i < 15; ++i)
        arrivals.push_back({Source::microphone, i, at(i)});
    const double start = rig.sim.clock->now();
    deliver(rig, arrivals, start, false);
    ASSERT_FALSE(HasFatalFailure());
    // Block 5 waited for the reference until block 6 came; from then on nothing waits for a source that
    // delivers nothing.
    EXPECT_EQ(micCount(), 15u);

    // The system source comes back in step, then falls 5 ms behind: block 16 waits for the reference of
    // its moment, which then sets it free.
    deliver(
        rig,
        {{Source::systemAudio, 5, at(15) - double(kReferenceLead) / kRate}, {Source::microphone, 15, at(15)}},
        start, false);
    EXPECT_EQ(micCount(), 16u);
    deliver(rig, {{Source::microphone, 16, at(16)}}, start, false);
    EXPECT_EQ(micCount(), 16u) << "block 16 did not wait for its reference";
    deliver(rig, {{Source::systemAudio, 6, at(16) + 0.005}}, start, false);
    EXPECT_EQ(micCount(), 17u) << "block 16 is still waiting with its reference there";

    // Block 17 waits for its reference too, and then neither source delivers (an outage): it goes out all
    // the same.
    deliver(rig, {{Source::microphone, 17, at(17)}}, start, false);
    EXPECT_TRUE(rig.waitFor([&] { return micCount() == 18; }))
        << "block 17 still waits with both sources stalled";
}

TEST(AudioSession, AMicrophoneBlockWaitsOnlyForTheReferenceOfTheFramesTheCancellerTakesFromIt) {
    FakeModuleInstalled fake;
    SessionRig rig(cancellerOnly());
    rig.start();
    ASSERT_FALSE(HasFatalFailure());
    // Microphone blocks of 15 ms, reference blocks of 10 ms, both on time. A block's last samples short of
    // a whole canceller frame wait inside the canceller for the next block, so the reference of their
    // moment is not needed yet: no block waits.
    const size_t micBlock = 240, referenceBlock = 160;
    std::vector<Arrival> arrivals;
    for (size_t i = 0; i < 12; ++i)
        arrivals.push_back({Source::microphone, i, double((i + 1) * micBlock) / kRate, micBlock});
    for (size_t j = 0; j < 18; ++j)
        arrivals.push_back({Source::systemAudio, j, double((j + 1) * referenceBlock - kReferenceLead) / kRate,
                            referenceBlock});
    std::stable_sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) {
        return a.at < b.at ||
               (a.at == b.at && a.source == Source::microphone && b.source != Source::microphone);
    });
    const double start = rig.sim.clock->now();
    for (const auto& arrival : arrivals) {
        deliver(rig, {arrival}, start, false);
        ASSERT_FALSE(HasFatalFailure());
        if (arrival.source != Source::microphone) continue;
        size_t reported = 0;
        for (const auto& event : rig.trace->all())
            if (event.kind == Event::Kind::buffer && event.source == Source::microphone) ++reported;
        EXPECT_EQ(reported, arrival.index + 1) << "microphone block " << arrival.index << " waited";
    }
}

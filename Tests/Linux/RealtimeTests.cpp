// What our code allocates on the sound server's thread once streams run: nothing. Counted with a
// replacement operator new that notes allocations made on a thread that delivered audio (or, for the
// captures, on the sound server's client thread). And what it locks there: nothing that waits. Every
// pthread_mutex_lock called from this program's own code (not libpulse's) on the client thread is counted;
// a try-lock is not, since it never waits.

#include "MicrophoneCapture.h"
#include "Platform/Facade/FacadeAudioEngine.h"
#include "Platform/Facade/FacadeAudioHardware.h"
#include "Platform/Linux/LinuxPlatform.h"
#include "Platform/Linux/PulseDeviceDirectory.h"
#include "Platform/Linux/PulseInputStream.h"
#include "Platform/Linux/PulseOutputMonitor.h"
#include "SystemAudioCapture.h"

#include "Linux/TestCommands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <future>
#include <new>
#include <pthread.h>
#include <thread>

namespace {

thread_local bool onAudioThread = false;
std::atomic<bool> counting{false};
std::atomic<uint64_t> audioThreadAllocations{0};

// The client thread by its name; looked up once per thread, while counting (it is named by then).
bool onClientThread() {
    thread_local int known = -1;
    if (known < 0) {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        known = std::strcmp(name, "vopra-pulse") == 0;
    }
    return known == 1;
}

void* allocate(std::size_t size) {
    if (counting.load(std::memory_order_relaxed) && (onAudioThread || onClientThread()))
        audioThreadAllocations.fetch_add(1);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

std::atomic<uint64_t> clientThreadLocks{0};

// The linker's bounds of this program's code: a return address inside them is a call from our code
// (the library under test is linked in statically), one outside from a shared library's.
extern "C" char __executable_start;
extern "C" char etext;
bool fromThisProgram(const void* address) {
    return address >= static_cast<const void*>(&__executable_start) &&
           address < static_cast<const void*>(&etext);
}

} // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
    // glibc's own calls to it do not come through here, so dlsym cannot recurse into this function.
    static const auto real =
        reinterpret_cast<int (*)(pthread_mutex_t*)>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    if (counting.load(std::memory_order_relaxed) && onClientThread() &&
        fromThisProgram(__builtin_return_address(0))) {
        clientThreadLocks.fetch_add(1, std::memory_order_relaxed);
    }
    return real(mutex);
}

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

using namespace vopra;
using namespace std::chrono_literals;

namespace {

struct Collected {
    std::vector<float> samples = std::vector<float>(48000 * 8); // room for the whole test, made up front
    std::atomic<size_t> blocks{0};
    size_t used = 0;
    void take(const float* data, size_t count) {
        onAudioThread = true;
        const size_t n = std::min(count, samples.size() - used);
        std::copy(data, data + n, samples.begin() + long(used));
        used += n;
        blocks.fetch_add(1);
    }
};

OSStatus collect(AudioObjectID, const AudioBufferList* input, const AudioTimeStamp*, void* client) {
    const auto& buffer = input->mBuffers[0];
    static_cast<Collected*>(client)->take(static_cast<const float*>(buffer.mData),
                                          buffer.mDataByteSize / sizeof(float));
    return noErr;
}

} // namespace

TEST(SoundServerThread, NothingIsAllocatedPerBlockOnceStreamsRun) {
    if (!linuxtest::useTestServer()) GTEST_SKIP() << "needs the private sound server of scripts/test.sh";
    asio::io_context mainQueue;
    auto directory = std::make_shared<PulseDeviceDirectory>(std::make_shared<PulseConnection>());

    // The microphone's path: the engine's input node over an input stream.
    Collected microphone;
    FacadeAudioEngine engine(directory, std::make_shared<PulseInputStreams>(directory->sharedConnection()));
    engine.inputNode().installTapOnBus(
        0, 320, std::nullopt, [&](const AVAudioPCMBuffer& buffer, const AVAudioTime&) {
            microphone.take(buffer.floatChannelData()[0], buffer.frameLength());
        });
    ASSERT_NO_THROW(engine.start());

    // System audio: the tap's device over the output monitor.
    Collected system;
    FacadeAudioHardware hardware(directory, std::make_shared<PulseOutputMonitors>(directory),
                                 mainQueue.get_executor());
    const auto description = CATapDescription::initMonoGlobalTapButExcludeProcesses({});
    AudioObjectID tap = 0, aggregate = 0;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(hardware.createProcessTap(description, tap), noErr);
    ASSERT_EQ(
        hardware.createAggregateDevice({"Tap", "realtime-test", true, false, {description.uuid}}, aggregate),
        noErr);
    ASSERT_EQ(hardware.createIOProcID(aggregate, &collect, &system, proc), noErr);
    ASSERT_EQ(hardware.deviceStart(aggregate, proc), noErr);

    std::this_thread::sleep_for(1s); // start-up: buffers grow to their working size
    const size_t before = microphone.blocks + system.blocks;
    counting = true;
    std::this_thread::sleep_for(2s);
    counting = false;
    const size_t during = microphone.blocks + system.blocks - before;

    hardware.deviceStop(aggregate, proc);
    engine.stop();
    EXPECT_GT(microphone.blocks.load(), 50u);
    EXPECT_GT(system.blocks.load(), 50u);
    EXPECT_GT(during, 150u);
    EXPECT_EQ(audioThreadAllocations.load(), 0u) << "in " << during << " blocks";
}

// The captures over the Linux platform: the client thread only fills their rings, allocating nothing and
// taking no lock that other code may hold; the conversion to 16 kHz and the hand-off to the streams happen
// on the audio thread.
TEST(SoundServerThread, CapturesOnlyFillTheirRingsThere) {
    if (!linuxtest::useTestServer()) GTEST_SKIP() << "needs the private sound server of scripts/test.sh";
    audioThreadAllocations = 0;
    clientThreadLocks = 0;
    asio::io_context mainQueue;
    auto work = asio::make_work_guard(mainQueue);
    std::thread queue([&] { mainQueue.run(); });
    {
        const Platform platform = makeLinuxPlatform(mainQueue.get_executor());
        auto microphone = std::make_shared<MicrophoneCapture>(platform, AudioFormat::standard);
        auto system = std::make_shared<SystemAudioCapture>(platform, AudioFormat::standard);
        std::atomic<size_t> micFrames{0}, systemFrames{0};
        auto consume = [](std::shared_ptr<AsyncStream<AudioBuffer>> stream,
                          std::atomic<size_t>& frames) -> asio::awaitable<void> {
            while (auto buffer = co_await stream->next())
                frames += buffer->samples.size();
        };
        auto micStream = microphone->stream();
        auto systemStream = system->audioStream();
        asio::co_spawn(mainQueue, consume(micStream, micFrames), asio::detached);
        asio::co_spawn(mainQueue, consume(systemStream, systemFrames), asio::detached);

        std::this_thread::sleep_for(1s);
        const size_t before = micFrames + systemFrames;
        counting = true;
        std::this_thread::sleep_for(2s);
        counting = false;
        const size_t during = micFrames + systemFrames - before;

        auto stop = [&]() -> asio::awaitable<void> {
            co_await microphone->stopCapture();
            co_await system->stopCapture();
        };
        asio::co_spawn(mainQueue, stop(), asio::use_future).get();
        micStream->terminate();
        systemStream->terminate();
        EXPECT_GT(micFrames.load(), 16000u);
        EXPECT_GT(systemFrames.load(), 16000u);
        EXPECT_GT(during, 2 * 16000u); // both sources, converted, reached their streams meanwhile
    }
    work.reset();
    queue.join();
    EXPECT_EQ(audioThreadAllocations.load(), 0u);
    EXPECT_EQ(clientThreadLocks.load(), 0u);
}

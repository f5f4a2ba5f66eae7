// VopraAudioCLI: started by the host without arguments; JSON lines on stdin and stdout.

#include "CLI.h"
#include "Output.h"
#include "Platform/Linux/LinuxPlatform.h"
#include "Platform/Linux/SoundServerProbe.h"

#include <asio.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <poll.h>
#include <semaphore>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<bool> shouldKeepRunning{true};

// Reads stdin line by line with read(2): no stdio buffering between us and the pipe, and a final line
// without a line feed still counts. `stop()` ends a wait for input from another thread, so the reading
// thread can be joined at exit.
class LineReader {
public:
    LineReader() : wake(eventfd(0, EFD_CLOEXEC)) {}
    ~LineReader() {
        if (wake >= 0) close(wake);
    }
    void stop() {
        const uint64_t one = 1;
        if (wake >= 0) (void)!write(wake, &one, sizeof(one));
    }

    bool next(std::string& line) {
        for (;;) {
            auto newline = pending.find('\n', scanned);
            if (newline != std::string::npos) {
                line.assign(pending, 0, newline);
                pending.erase(0, newline + 1);
                scanned = 0;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return true;
            }
            scanned = pending.size();
            if (atEnd) {
                if (pending.empty()) return false;
                line.swap(pending);
                pending.clear();
                scanned = 0;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return true;
            }
            pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {wake, POLLIN, 0}};
            if (poll(waits, wake >= 0 ? 2 : 1, -1) < 0) {
                if (errno == EINTR) continue;
                atEnd = true;
                continue;
            }
            if (waits[1].revents) return false;
            char chunk[65536];
            ssize_t count = ::read(STDIN_FILENO, chunk, sizeof(chunk));
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) {
                atEnd = true;
                continue;
            }
            pending.append(chunk, size_t(count));
        }
    }

private:
    std::string pending;
    size_t scanned = 0;
    bool atEnd = false;
    int wake;
};

} // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    std::signal(SIGPIPE, SIG_IGN); // a host that goes away must not kill a recording in progress

    asio::io_context mainQueue;
    auto work = asio::make_work_guard(mainQueue);
    // The Linux providers, chosen here once and handed down. Hardware listeners are delivered on the main
    // queue.
    vopra::Platform platform = vopra::makeLinuxPlatform(mainQueue.get_executor());
    vopra::printErr("[VopraAudioCLI] platform: " + platform.name);
    auto cli = std::make_shared<vopra::cli::AudioCLI>(platform);

    // Termination signals end the process like end of input does: orderly, recordings finished.
    asio::signal_set signals(mainQueue, SIGTERM, SIGINT, SIGHUP);
    signals.async_wait([&](const std::error_code& error, int) {
        if (error) return;
        shouldKeepRunning = false;
        mainQueue.stop();
    });

    // A new user's first question when nothing records: was there a sound server, and where was it looked
    // for. Asked before the ready line, which offers system audio only when one answered.
    const vopra::SoundServerAnswer server = vopra::askSoundServer();
    std::unique_ptr<vopra::SoundServerWatch> serverWatch;
    if (!server.reachable) {
        vopra::printErr("[VopraAudioCLI] No sound server answered at " + server.address + ": " +
                        server.error + "; capture and devices are unavailable until one does");
        serverWatch = std::make_unique<vopra::SoundServerWatch>(
            [](const vopra::SoundServerAnswer& answer) {
                vopra::printErr("[VopraAudioCLI] A sound server now answers at " + answer.address);
            },
            std::chrono::seconds(2));
    }

    // After the signal handlers, so that a host may signal as soon as it has seen this line.
    vopra::printOut(vopra::cli::readyLine(server.reachable));

    LineReader input;
    std::atomic<bool> readerDone{false};
    std::thread reader([&] {
        std::string line;
        while (input.next(line)) {
            std::binary_semaphore answered{0};
            std::string text = vopra::cli::replaceInvalidUTF8(line);
            asio::post(mainQueue, [&, text = std::move(text)]() mutable {
                asio::co_spawn(mainQueue, cli->handleMessage(std::move(text)),
                               [&](std::exception_ptr failure) {
                                   if (failure) vopra::reportTaskFailure("VopraAudioCLI", "command", failure);
                                   answered.release();
                               });
            });
            answered.acquire();
        }
        readerDone = true;
        shouldKeepRunning = false;
        mainQueue.stop();
    });

    while (shouldKeepRunning) {
        mainQueue.run_for(std::chrono::milliseconds(100));
        if (mainQueue.stopped() && shouldKeepRunning) mainQueue.restart();
    }

    // Finish what records before leaving: the command in progress first (a "start" completes with every
    // recorder it made), then the shutdown. The main queue keeps serving meanwhile, since platform
    // listeners and the command's completion are delivered there.
    input.stop();
    mainQueue.restart();
    signals.cancel();
    auto finished = asio::co_spawn(mainQueue, cli->shutdown(), asio::use_future);
    while (finished.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready || !readerDone) {
        if (mainQueue.stopped()) mainQueue.restart();
        mainQueue.run_for(std::chrono::milliseconds(10));
    }
    try {
        finished.get();
    } catch (...) {
        vopra::reportTaskFailure("VopraAudioCLI", "shutdown", std::current_exception());
    }
    reader.join();
    serverWatch.reset();
    cli.reset();
    vopra::finishPools();
    // Listeners must not be delivered to a queue that is gone.
    platform = {};
    return 0;
}

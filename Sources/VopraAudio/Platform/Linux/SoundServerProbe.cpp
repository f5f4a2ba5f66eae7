/*
 * Works out where a sound server is expected, tries one connection to it, and repeats that try on
 * a background thread until one succeeds. The address is only text for the answer: it is not
 * handed to the connection. The watch's thread and its destructor share a stop flag under one
 * mutex.
 */
#include "Platform/Linux/SoundServerProbe.h"

#include "Platform/Linux/PulseConnection.h"

#include <cstdlib>

namespace vopra {

namespace {
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    // A null pointer cannot become a std::string, so an unset variable reads as empty, and callers
    // treat both alike.
    return value ? value : "";
}
} // namespace

std::string soundServerAddress() {
    if (auto server = environment("PULSE_SERVER"); !server.empty()) return server;
    std::string runtime = environment("PULSE_RUNTIME_PATH");
    if (runtime.empty()) {
        const std::string xdg = environment("XDG_RUNTIME_DIR");
        runtime = xdg.empty() ? "" : xdg + "/pulse";
    }
    const std::string systemWide = "unix:/var/run/pulse/native";
    if (runtime.empty()) return systemWide;
    // With only XDG_RUNTIME_DIR set, to /run/user/1000, this gives
    // "unix:/run/user/1000/pulse/native, then unix:/var/run/pulse/native".
    return "unix:" + runtime + "/native, then " + systemWide;
}

SoundServerAnswer askSoundServer() {
    SoundServerAnswer answer;
    answer.address = soundServerAddress();
    PulseConnection connection;
    answer.reachable = connection.ensureConnected();
    if (!answer.reachable) {
        const int code = connection.connectError();
        answer.error = code ? pa_strerror(code) : "no answer within 2 s";
    }
    return answer;
}

SoundServerWatch::SoundServerWatch(std::function<void(const SoundServerAnswer&)> onAnswer,
                                   std::chrono::milliseconds interval) {
    thread = std::thread([this, onAnswer = std::move(onAnswer), interval] {
        std::unique_lock lock(mutex);
        for (;;) {
            if (wake.wait_for(lock, interval, [this] { return stopping; })) return;
            // Asking can take seconds, and the destructor needs the mutex to set the flag, so the
            // flag is read again afterwards.
            lock.unlock();
            auto answer = askSoundServer();
            lock.lock();
            if (stopping) return;
            if (answer.reachable) {
                // Runs with the mutex held, so the destructor waits for it to return; the callback
                // must not destroy the watch itself.
                onAnswer(answer);
                return;
            }
        }
    });
}

SoundServerWatch::~SoundServerWatch() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    thread.join();
}

} // namespace vopra

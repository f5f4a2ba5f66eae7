#pragma once
// Whether a sound server answers, and where the program looked. Without one every capture and device
// call fails in words that do not name the cause, so the program says it once at start and again when
// a server appears.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vopra {

struct SoundServerAnswer {
    bool reachable = false;
    std::string address; // where the client library looks, as its settings give it
    std::string error;   // why no server answered there
};

// The address the client library tries: PULSE_SERVER when set, else the user's runtime socket and then the
// system-wide one.
std::string soundServerAddress();

// Connects once, on a connection of its own; gives up within about 2 s.
SoundServerAnswer askSoundServer();

// Asks every `interval` until a server answers, then calls `onAnswer` once (on its own thread) and stops.
class SoundServerWatch {
public:
    SoundServerWatch(std::function<void(const SoundServerAnswer&)> onAnswer,
                     std::chrono::milliseconds interval);
    ~SoundServerWatch();
    SoundServerWatch(const SoundServerWatch&) = delete;
    SoundServerWatch& operator=(const SoundServerWatch&) = delete;

private:
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;
};

} // namespace vopra

#pragma once
// Running the command-line tools the Linux tests compare against (ffprobe, pactl, paplay, ...), and
// reading what came back.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vopra::linuxtest {

// The command's standard output; stderr is left to the caller's redirections.
inline std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        out.append(chunk, n);
    pclose(pipe);
    return out;
}

// The folder of the private sound server that scripts/test.sh started; empty without one.
inline std::string pulseDir() {
    const char* dir = std::getenv("VOPRA_TEST_PULSE_DIR");
    return dir ? dir : "";
}

// Sets a default ("source" or "sink") and waits until the server reports it: PipeWire applies it
// through its session manager, after pactl has returned.
inline void setDefault(const std::string& kind, const std::string& name) {
    run("pactl set-default-" + kind + " " + name);
    const std::string expected =
        std::string("Default ") + (kind == "sink" ? "Sink: " : "Source: ") + name + "\n";
    for (int i = 0; i < 100 && run("pactl info 2>/dev/null").find(expected) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Our record streams on a source (their indices), by the server's list.
inline std::vector<std::string> recordStreamsOn(const std::string& source) {
    std::string index;
    std::istringstream sources(run("pactl list short sources 2>/dev/null"));
    for (std::string line; std::getline(sources, line);) {
        std::istringstream fields(line);
        std::string id, name;
        fields >> id >> name;
        if (name == source) index = id;
    }
    std::vector<std::string> streams;
    if (index.empty()) return streams;
    std::istringstream outputs(run("pactl list short source-outputs 2>/dev/null"));
    for (std::string line; std::getline(outputs, line);) {
        std::istringstream fields(line);
        std::string id, on;
        fields >> id >> on;
        if (on == index) streams.push_back(id);
    }
    return streams;
}

// Puts the private sound server's defaults where the tests expect them; false when there is no such server.
inline bool useTestServer() {
    if (!std::getenv("PULSE_SERVER") || pulseDir().empty()) return false;
    setDefault("source", "virtual_mic");
    setDefault("sink", "speakers");
    return true;
}

// A stereo 440 Hz sine of `seconds` at 48 kHz in the server's folder, made once.
inline std::string sineFile(const std::string& name, int seconds) {
    const std::string path = pulseDir() + "/" + name;
    if (access(path.c_str(), F_OK) != 0) {
        run("sox -n -r 48000 -c 2 '" + path + "' synth " + std::to_string(seconds) + " sine 440 vol 0.5");
    }
    return path;
}

// A child process started without a shell, with extra environment, its output discarded; ended by its
// pid.
class Child {
public:
    explicit Child(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env = {}) {
        pid = fork();
        if (pid == 0) {
            for (const auto& [key, value] : env)
                setenv(key.c_str(), value.c_str(), 1);
            std::vector<char*> args;
            for (auto& a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    void stop(int signal = SIGTERM) {
        if (pid <= 0) return;
        kill(pid, signal);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }

private:
    pid_t pid = -1;
};

// The frequency of a sine from the median distance between rising zero crossings (with sub-sample
// positions), so that a dropout or a gap of silence in the middle does not move it.
inline double risingCrossingsPerSecond(const std::vector<float>& x, double rate) {
    std::vector<double> crossings;
    for (size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0 && x[i] >= 0 && x[i] - x[i - 1] > 0.01f) {
            crossings.push_back(double(i - 1) + double(-x[i - 1]) / double(x[i] - x[i - 1]));
        }
    }
    if (crossings.size() < 3) return 0;
    std::vector<double> periods;
    for (size_t i = 1; i < crossings.size(); ++i)
        periods.push_back(crossings[i] - crossings[i - 1]);
    std::nth_element(periods.begin(), periods.begin() + long(periods.size() / 2), periods.end());
    return rate / periods[periods.size() / 2];
}

} // namespace vopra::linuxtest

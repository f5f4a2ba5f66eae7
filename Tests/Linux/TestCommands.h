#pragma once
// Running the command-line tools the Linux tests compare against (ffprobe, pactl, paplay, ...), and
// reading what came back.

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace vopra::linuxtest {

// The command's standard output; stderr is left to the caller's redirections.
inline std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    pclose(pipe);
    return out;
}

// Rising zero crossings per second, counting only clear ones: the frequency of a sine.
inline double risingCrossingsPerSecond(const std::vector<float>& x, double rate) {
    size_t first = 0, last = 0, count = 0;
    for (size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0 && x[i] >= 0 && std::abs(x[i] - x[i - 1]) > 0.01f) {
            if (count++ == 0) first = i;
            last = i;
        }
    }
    return count < 2 ? 0 : double(count - 1) * rate / double(last - first);
}

} // namespace vopra::linuxtest

#pragma once
// Running the command-line tools the Linux tests compare against (ffprobe, pactl, paplay, ...), and
// reading what came back.

#include <algorithm>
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
    for (size_t i = 1; i < crossings.size(); ++i) periods.push_back(crossings[i] - crossings[i - 1]);
    std::nth_element(periods.begin(), periods.begin() + long(periods.size() / 2), periods.end());
    return rate / periods[periods.size() / 2];
}

} // namespace vopra::linuxtest

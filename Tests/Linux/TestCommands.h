#pragma once
// Running the command-line tools the Linux tests compare against (ffprobe, pactl, paplay, ...).

#include <cstdio>
#include <string>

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

} // namespace vopra::linuxtest

#pragma once
// What every fuzz target shares: a broken property stops the fuzzer on the input that broke it, and a
// check that a line we write is one line of JSON the host can read.

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vopra::fuzz {

inline void requireThat(bool holds, const char* property) {
    if (holds) return;
    std::fprintf(stderr, "property broken: %s\n", property);
    std::abort();
}

// nlohmann's parser rejects bytes that are not UTF-8, so it stands in for the host's reader.
inline nlohmann::json requireReadableLine(std::string_view line) {
    requireThat(line.find_first_of("\r\n") == std::string_view::npos, "an output line holds no line break");
    try {
        return nlohmann::json::parse(line);
    } catch (const nlohmann::json::exception& error) {
        std::fprintf(stderr, "unreadable output line: %s\n", error.what());
        std::abort();
    }
}

} // namespace vopra::fuzz

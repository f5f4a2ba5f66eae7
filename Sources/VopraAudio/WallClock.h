#pragma once
// The wall clock as the protocol and the detectors report it: seconds since 1970-01-01 00:00 UTC.
// Header-only, so the platform providers can read it without linking the library.

#include <chrono>

namespace vopra {

inline double secondsSince1970() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

} // namespace vopra

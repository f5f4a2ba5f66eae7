// What starting a session costs the sound server: round trips from a fresh platform until both sources
// deliver audio. Needs PULSE_SERVER (scripts/benchmarks.sh starts a private server, something plays on it).

#include "Linux/SessionStart.h"

#include <cstdio>

int main() {
    const auto cost = vopra::linuxtest::measureSessionStart();
    if (!cost.bothDelivered) {
        std::fprintf(stderr, "a source delivered nothing within 10 s\n");
        return 1;
    }
    std::printf("session start: %llu sound-server round trips (+%llu requests not waited for), both sources "
                "delivering after %.0f ms\n",
                static_cast<unsigned long long>(cost.roundTrips),
                static_cast<unsigned long long>(cost.backgroundRequests), cost.firstAudioSeconds * 1000);
    return 0;
}

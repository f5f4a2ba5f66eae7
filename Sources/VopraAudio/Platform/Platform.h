#pragma once
// The providers behind the ports, chosen in one place: the program installs the Linux ones at start-up,
// tests install simulated ones. Until something is installed, the hardware reports that no sound server
// runs, engines fail to start, writers cannot be created, the clock is the system clock, and privacy
// answers as without a sound server.

#include "Platform/AVAssetWriter.h"
#include "Platform/AVAudioEngine.h"
#include "Platform/AudioHardware.h"
#include "Platform/Clock.h"
#include "Platform/Privacy.h"

#include <functional>
#include <memory>
#include <string>

namespace vopra {

struct PlatformProviders {
    std::shared_ptr<AudioHardware> hardware;
    std::function<std::shared_ptr<AVAudioEngine>()> makeEngine;
    std::function<std::shared_ptr<AVAssetWriter>(const std::string& url, const std::string& fileType)> makeWriter;
    std::shared_ptr<Clock> clock;
    std::string name; // for the one line that says which provider is in use
    std::shared_ptr<Privacy> privacy;
};

// Installs `providers`; a missing member keeps the fallback described above.
void installPlatform(PlatformProviders providers);
// Back to the fallbacks, releasing what was installed (at exit, before the main queue goes).
void resetPlatform();
PlatformProviders currentPlatform();
std::shared_ptr<AudioHardware> audioHardware();
std::shared_ptr<Privacy> privacy();

} // namespace vopra

#include "Platform/Linux/LinuxPlatform.h"

#include "Platform/Linux/AtspiAccessibility.h"
#include "Platform/Linux/FfmpegAacWriter.h"
#include "Platform/Linux/PulseAccess.h"
#include "Platform/Linux/PulseDeviceDirectory.h"
#include "Platform/Linux/PulseInputStream.h"
#include "Platform/Linux/PulseOutputMonitor.h"
#include "Platform/Linux/PulseSessionReportSource.h"

namespace vopra {

Platform makeLinuxPlatform(Executor mainQueue) {
    auto directory = std::make_shared<PulseDeviceDirectory>(std::make_shared<PulseConnection>());
    auto desktop = AtspiAccessibility::shared();
    Platform providers = makePlatform(
        PlatformBackends{.devices = directory,
                         .outputMonitors = std::make_shared<PulseOutputMonitors>(directory),
                         .inputStreams = std::make_shared<PulseInputStreams>(directory->sharedConnection()),
                         .aacFiles = ffmpegAacFiles(),
                         .access = std::make_shared<PulseAccess>(),
                         .desktop = desktop},
        std::move(mainQueue));
    providers.clock = makeSystemClock();
    providers.workspace = desktop;
    providers.sessionReports = [] { return std::make_unique<PulseSessionReportSource>(); };
    providers.name = "linux (sound server, FFmpeg) with the AT-SPI desktop";
    return providers;
}

} // namespace vopra

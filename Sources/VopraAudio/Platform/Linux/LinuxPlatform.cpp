#include "Platform/Linux/LinuxPlatform.h"

#include "Platform/Linux/FfmpegAacWriter.h"
#include "Platform/Facade/FacadeAudioEngine.h"
#include "Platform/Facade/FacadeAudioHardware.h"
#include "Platform/Facade/FacadePrivacy.h"
#include "Platform/Linux/PulseOutputMonitor.h"
#include "Platform/Linux/PulseDeviceDirectory.h"
#include "Platform/Linux/PulseInputStream.h"
#include "Platform/Linux/PulseAccess.h"

namespace vopra {

Platform makeLinuxPlatform(Executor mainQueue) {
    auto directory = std::make_shared<PulseDeviceDirectory>(std::make_shared<PulseConnection>());
    Platform providers;
    providers.hardware = std::make_shared<FacadeAudioHardware>(directory, std::make_shared<PulseOutputMonitors>(directory),
                                                               std::move(mainQueue));
    auto inputStreams = std::make_shared<PulseInputStreams>(directory->sharedConnection());
    providers.makeEngine = [directory, inputStreams] { return std::make_shared<FacadeAudioEngine>(directory, inputStreams); };
    providers.makeWriter = [](const std::string& url, const std::string& fileType) -> std::shared_ptr<AVAssetWriter> {
        return makeFfmpegAssetWriter(url, fileType);
    };
    providers.clock = makeSystemClock();
    providers.privacy = std::make_shared<FacadePrivacy>(std::make_shared<PulseAccess>(directory));
    providers.name = "linux (sound server, FFmpeg)";
    return providers;
}

} // namespace vopra

/*
 * Assembles a Platform from a set of backends. The hardware object is built at once, while engines
 * and writers are stored as factories that run later and give a new object for each call. Privacy
 * and accessibility are filled in only where their backend exists.
 */
#include "Platform/Platform.h"

#include "Platform/Facade/FacadeAccessibility.h"
#include "Platform/Facade/FacadeAssetWriter.h"
#include "Platform/Facade/FacadeAudioEngine.h"
#include "Platform/Facade/FacadeAudioHardware.h"
#include "Platform/Facade/FacadePrivacy.h"

namespace vopra {

Platform makePlatform(const PlatformBackends& backends, Executor mainQueue) {
    Platform platform;
    platform.hardware = std::make_shared<FacadeAudioHardware>(backends.devices, backends.outputMonitors,
                                                              std::move(mainQueue));
    // The lambda copies both members, because `backends` is only a reference and may be gone by
    // the time an engine is made.
    platform.makeEngine = [devices = backends.devices, streams = backends.inputStreams] {
        return std::make_shared<FacadeAudioEngine>(devices, streams);
    };
    platform.makeWriter = assetWritersOver(backends.aacFiles);
    if (backends.access)
        platform.privacy = std::make_shared<FacadePrivacy>(backends.access, backends.devices);
    if (backends.desktop) platform.accessibility = std::make_shared<FacadeAccessibility>(backends.desktop);
    return platform;
}

AssetWriterFactory assetWritersOver(AacFileWriterFactory files) {
    return [files = std::move(files)](const std::string& url,
                                      const std::string& fileType) -> std::shared_ptr<AVAssetWriter> {
        // Worked out once, so the writer and the file backend handed to it get the same path.
        const std::string path = FacadeAssetWriter::filePath(url, fileType);
        return std::make_shared<FacadeAssetWriter>(path, fileType, files(path));
    };
}

} // namespace vopra

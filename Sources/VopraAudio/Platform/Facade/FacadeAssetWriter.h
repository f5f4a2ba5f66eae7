#pragma once
// The asset writer over the AAC file-writer backend: AAC settings and float32 sample buffers in, mono
// samples placed on the file's timeline out; the backend's errors become the writer's error objects.

#include "Platform/AacFileWriter.h"
#include "Platform/Facade/AVAssetWriter.h"

#include <memory>
#include <vector>

namespace vopra {

class FacadeAssetWriter final : public AVAssetWriter {
public:
    FacadeAssetWriter(std::string outputURL, std::string fileType, std::unique_ptr<AacFileWriter> file);
    ~FacadeAssetWriter() override;

    std::string encoderName() const { return file->encoderName(); }
    std::optional<int64_t> framesKeptAfterFailure() const override { return file->framesKept(); }
    // The error object that stands for a backend's error.
    static PlatformError errorObject(const BackendError& error);
    // The file a writer of `fileType` at `outputURL` (a path or a file URL) writes; throws
    // PlatformErrorException, as creating a writer does, for a type other than .m4a or a location that
    // names no file.
    static std::string filePath(const std::string& outputURL, const std::string& fileType);

protected:
    bool settingsSupported(const AudioSettings& settings) const override;
    bool openFile(const AudioSettings& settings, PlatformError& outError) override;
    bool append(const CMSampleBuffer& sampleBuffer, CMTime sessionStart, PlatformError& outError) override;
    bool finish(PlatformError& outError) override;
    void cancel() override;

private:
    std::unique_ptr<AacFileWriter> file;
    double sampleRate = 0;
    std::vector<float> mono; // kept: a mixed-down buffer reuses it
};

} // namespace vopra

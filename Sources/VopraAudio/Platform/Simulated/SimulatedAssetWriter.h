#pragma once
// Simulated asset writers for unit tests: each records what it was given (settings, session start,
// every appended sample buffer, finish), touches the file at start so file handling can be checked, and
// fails on the test's word.

#include "Platform/Facade/AVAssetWriter.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vopra {

struct RecordedSampleBuffer {
    std::vector<float> samples;
    int64_t numSamples = 0;
    CMTime presentationTime;
    double sampleRate = 0;
};

class SimulatedAssetWriter;

class SimulatedAssetWriters {
public:
    std::shared_ptr<AVAssetWriter> make(const std::string& url, const std::string& fileType);
    std::vector<std::shared_ptr<SimulatedAssetWriter>> writers() const;
    std::shared_ptr<SimulatedAssetWriter> latest() const;

    // Creation throws this error.
    void failCreation(std::optional<PlatformError> error);
    // startWriting fails with this error, or with no error object at all when `withoutError` is set.
    void failStartWriting(std::optional<PlatformError> error, bool withoutError = false);
    // The input says it is not ready for more media data.
    void setReady(bool ready);
    // Appends are refused and the writer fails with this error.
    void failAppends(std::optional<PlatformError> error);
    // finishWriting ends failed with this error.
    void failFinish(std::optional<PlatformError> error);
    // After a failure the writer says it keeps this many frames (a writer that cuts its file back).
    void keepAfterFailure(std::optional<int64_t> frames);
    // While blocked, an append waits inside the writer, as on a disk that has stopped answering.
    void blockAppends(bool blocked);
    // Appends waiting inside a blocked writer right now.
    int blockedAppends() const;

private:
    friend class SimulatedAssetWriter;
    struct Script {
        std::optional<PlatformError> creation, start, append, finish;
        bool startWithoutError = false;
        bool ready = true;
        bool blocked = false;
        std::optional<int64_t> keptAfterFailure;
    };
    mutable std::mutex mutex;
    std::condition_variable unblocked;
    int waitingAppends = 0;
    Script script;
    std::vector<std::shared_ptr<SimulatedAssetWriter>> created;
};

class SimulatedAssetWriter final : public AVAssetWriter {
public:
    SimulatedAssetWriter(SimulatedAssetWriters& owner, std::string url, std::string fileType);

    AudioSettings settings() const;
    std::optional<CMTime> sessionStart() const;
    std::vector<RecordedSampleBuffer> appended() const;
    int finishCount() const;
    // Every appended sample, in order.
    std::vector<float> allSamples() const;
    std::optional<int64_t> framesKeptAfterFailure() const override;

protected:
    bool settingsSupported(const AudioSettings& settings) const override;
    bool openFile(const AudioSettings& settings, PlatformError& outError) override;
    bool readyForMoreMediaData() const override;
    bool append(const CMSampleBuffer& sampleBuffer, CMTime sessionStart, PlatformError& outError) override;
    bool finish(PlatformError& outError) override;

private:
    SimulatedAssetWriters& owner;
    mutable std::mutex mutex;
    AudioSettings openedWith;
    std::optional<CMTime> start;
    std::vector<RecordedSampleBuffer> buffers;
    int finishes = 0;
};

} // namespace vopra

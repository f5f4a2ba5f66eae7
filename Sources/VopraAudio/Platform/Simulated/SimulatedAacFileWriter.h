#pragma once
// Simulated AAC files for unit tests: each writer records what it was given (settings, every write with
// its place on the timeline, finishes), touches the file on open so file handling can be checked, and
// fails on the test's word with the errors the real encoder raises (a disk that is full, a folder that
// is gone).

#include "Platform/AacFileWriter.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vopra {

struct SimulatedAacWrite {
    std::vector<float> samples;
    int64_t startFrame = 0;
};

// What one writer was given.
class SimulatedAacFile {
public:
    explicit SimulatedAacFile(std::string path) : path(std::move(path)) {}
    const std::string path;
    AacFileSettings settings() const;
    std::vector<SimulatedAacWrite> writes() const;
    // Every written sample, in order.
    std::vector<float> allSamples() const;
    int finishCount() const;

private:
    friend class SimulatedAacFiles;
    mutable std::mutex mutex;
    std::optional<AacFileSettings> opened;
    std::vector<SimulatedAacWrite> written;
    int finishes = 0;
};

class SimulatedAacFiles : public std::enable_shared_from_this<SimulatedAacFiles> {
public:
    // The backend's factory, for the platform.
    AacFileWriterFactory factory();
    std::vector<std::shared_ptr<SimulatedAacFile>> files() const;
    std::shared_ptr<SimulatedAacFile> latest() const;

    // Opens fail with this error.
    void failOpen(std::optional<BackendError> error);
    // Writes fail with this error.
    void failWrites(std::optional<BackendError> error);
    // Finishing fails with this error.
    void failFinish(std::optional<BackendError> error);
    // After a failed write the writer says it keeps this many frames (a writer that cuts its file back).
    void keepAfterFailure(std::optional<int64_t> frames);
    // While blocked, a write waits inside the writer, as on a disk that has stopped answering.
    void blockWrites(bool blocked);
    // Writes waiting inside a blocked writer right now.
    int blockedWrites() const;

    // The errors the real writer raises.
    static BackendError diskFull();
    static BackendError folderMissing();

private:
    class Writer;
    struct Script {
        std::optional<BackendError> open, write, finish;
        std::optional<int64_t> keptAfterFailure;
        bool blocked = false;
    };
    mutable std::mutex mutex;
    std::condition_variable unblocked;
    int waitingWrites = 0;
    Script script;
    std::vector<std::shared_ptr<SimulatedAacFile>> created;
};

} // namespace vopra

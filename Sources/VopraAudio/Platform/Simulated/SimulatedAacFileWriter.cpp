/*
 * Stands in for an AAC encoder by keeping the samples in memory instead of encoding them. The
 * factory gives each path a record and a writer; the writer fills the record, and the test reads
 * it back through the owner. The owner's mutex guards the scripted behaviour and the list of
 * records, and each record has its own mutex for its contents. No method holds both at once, so
 * there is no lock order to keep.
 */
#include "Platform/Simulated/SimulatedAacFileWriter.h"

#include <cerrno>
#include <fstream>

namespace vopra {

// Holds shared ownership of both the script and its record, so a test may let go of either while
// the writer is still in use.
class SimulatedAacFiles::Writer final : public AacFileWriter {
public:
    Writer(std::shared_ptr<SimulatedAacFiles> owner, std::shared_ptr<SimulatedAacFile> file)
        : owner(std::move(owner)), file(std::move(file)) {}

    bool supportsRate(double rate) const override { return isAacSampleRate(rate); }

    BackendStatus open(const AacFileSettings& settings) override {
        {
            std::lock_guard guard(owner->mutex);
            if (owner->script.open) return *owner->script.open;
        }
        // The temporary stream creates the file, or empties an existing one, and closes it at
        // once; no audio is ever put in it. Whatever the reason it could not be opened, the error
        // is the one for a missing folder.
        if (!std::ofstream(file->path, std::ios::binary | std::ios::trunc)) return folderMissing();
        std::lock_guard guard(file->mutex);
        file->opened = settings;
        return {};
    }

    BackendStatus write(const float* samples, int64_t frames, int64_t startFrame) override {
        {
            std::unique_lock guard(owner->mutex);
            ++owner->waitingWrites;
            // Waiting releases the owner's mutex, so the test can still count the waiting writes,
            // change the script and unblock them.
            owner->unblocked.wait(guard, [this] { return !owner->script.blocked; });
            --owner->waitingWrites;
            // Read after the wait, so an error scripted while the write was blocked applies to
            // that write. A failed write leaves nothing in the record.
            if (owner->script.write) {
                failed = true;
                return *owner->script.write;
            }
        }
        std::lock_guard guard(file->mutex);
        // Copies one float per frame, so the caller may reuse its buffer as soon as this returns.
        file->written.push_back(SimulatedAacWrite{std::vector<float>(samples, samples + frames), startFrame});
        return {};
    }

    BackendStatus finish() override {
        {
            std::lock_guard guard(file->mutex);
            // Counted before the script is consulted, so a finish that is made to fail still
            // counts.
            ++file->finishes;
        }
        std::lock_guard guard(owner->mutex);
        if (!owner->script.finish) return {};
        failed = true;
        return *owner->script.finish;
    }

    void cancel() override {}

    std::optional<int64_t> framesKept() const override {
        std::lock_guard guard(owner->mutex);
        // Without a failed write or finish there is no answer, even if keepAfterFailure was set.
        // After keepAfterFailure(480) and one failed write this returns 480. A failed open does
        // not count.
        if (!failed) return std::nullopt;
        return owner->script.keptAfterFailure;
    }

    std::string encoderName() const override { return "aac/simulated"; }

private:
    std::shared_ptr<SimulatedAacFiles> owner;
    std::shared_ptr<SimulatedAacFile> file;
    bool failed = false; // a write or the finish failed; under the owner's mutex
};

AacFileSettings SimulatedAacFile::settings() const {
    std::lock_guard guard(mutex);
    // A file that was never opened successfully yields default settings, not an error.
    return opened.value_or(AacFileSettings{});
}

std::vector<SimulatedAacWrite> SimulatedAacFile::writes() const {
    std::lock_guard guard(mutex);
    return written;
}

std::vector<float> SimulatedAacFile::allSamples() const {
    std::lock_guard guard(mutex);
    std::vector<float> all;
    // Joins the writes in call order and ignores startFrame: writes of 3 samples at frame 0 and 2
    // at frame 10 give 5 samples, with no silence for the gap.
    for (const auto& write : written)
        all.insert(all.end(), write.samples.begin(), write.samples.end());
    return all;
}

int SimulatedAacFile::finishCount() const {
    std::lock_guard guard(mutex);
    return finishes;
}

AacFileWriterFactory SimulatedAacFiles::factory() {
    // The captured pointer keeps this object alive as long as the factory exists. It requires that
    // the object is already owned by a shared_ptr; otherwise shared_from_this throws.
    return [self = shared_from_this()](const std::string& path) -> std::unique_ptr<AacFileWriter> {
        auto file = std::make_shared<SimulatedAacFile>(path);
        {
            std::lock_guard guard(self->mutex);
            self->created.push_back(file);
        }
        return std::make_unique<Writer>(self, std::move(file));
    };
}

std::vector<std::shared_ptr<SimulatedAacFile>> SimulatedAacFiles::files() const {
    std::lock_guard guard(mutex);
    return created;
}

std::shared_ptr<SimulatedAacFile> SimulatedAacFiles::latest() const {
    std::lock_guard guard(mutex);
    // Null until the factory has been used, so a test must create a writer first.
    return created.empty() ? nullptr : created.back();
}

void SimulatedAacFiles::failOpen(std::optional<BackendError> error) {
    std::lock_guard guard(mutex);
    // An empty optional clears the failure, here and in the setters below. Writers already made
    // are affected too, since they read the script on each call.
    script.open = std::move(error);
}

void SimulatedAacFiles::failWrites(std::optional<BackendError> error) {
    std::lock_guard guard(mutex);
    script.write = std::move(error);
}

void SimulatedAacFiles::failFinish(std::optional<BackendError> error) {
    std::lock_guard guard(mutex);
    script.finish = std::move(error);
}

void SimulatedAacFiles::keepAfterFailure(std::optional<int64_t> frames) {
    std::lock_guard guard(mutex);
    script.keptAfterFailure = frames;
}

void SimulatedAacFiles::blockWrites(bool blocked) {
    {
        std::lock_guard guard(mutex);
        script.blocked = blocked;
    }
    // Several writers may be waiting, so all are woken; when the call was to block, they find the
    // flag still set and wait on.
    unblocked.notify_all();
}

int SimulatedAacFiles::blockedWrites() const {
    std::lock_guard guard(mutex);
    return waitingWrites;
}

// As FFmpeg words them: AVERROR(ENOSPC) and AVERROR(ENOENT).
BackendError SimulatedAacFiles::diskFull() {
    return BackendError{BackendError::Kind::failed, "FFmpeg", -ENOSPC, "Cannot encode or write audio",
                        "No space left on device"};
}

BackendError SimulatedAacFiles::folderMissing() {
    return BackendError{BackendError::Kind::notFound, "FFmpeg", -ENOENT, "Cannot open the file",
                        "No such file or directory"};
}

} // namespace vopra

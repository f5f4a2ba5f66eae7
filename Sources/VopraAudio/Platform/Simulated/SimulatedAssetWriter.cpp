/*
 * Keeps one script of failures and delays on the owner and lets its writers consult that script
 * when they start, append and finish, so a change made in mid-recording reaches writers that
 * already exist. A writer holds its owner by reference, so the owner has to outlive it. The script
 * and the waiting count sit behind the owner's mutex, the recorded results behind the writer's
 * own, and a writer's methods release one before they take the other.
 */
#include "Platform/Simulated/SimulatedAssetWriter.h"

#include <cstring>
#include <fstream>

namespace vopra {

std::shared_ptr<AVAssetWriter> SimulatedAssetWriters::make(const std::string& url, const std::string& fileType) {
    std::lock_guard guard(mutex);
    if (script.creation) throw PlatformErrorException(*script.creation);
    auto writer = std::make_shared<SimulatedAssetWriter>(*this, url, fileType);
    created.push_back(writer);
    return writer;
}

std::vector<std::shared_ptr<SimulatedAssetWriter>> SimulatedAssetWriters::writers() const {
    std::lock_guard guard(mutex);
    return created;
}

std::shared_ptr<SimulatedAssetWriter> SimulatedAssetWriters::latest() const {
    std::lock_guard guard(mutex);
    return created.empty() ? nullptr : created.back();
}

void SimulatedAssetWriters::failCreation(std::optional<PlatformError> error) {
    std::lock_guard guard(mutex);
    script.creation = std::move(error);
}

// The error decides whether a start fails, so withoutError has an effect only while an error is
// set. Passing nullopt makes starts succeed again.
void SimulatedAssetWriters::failStartWriting(std::optional<PlatformError> error, bool withoutError) {
    std::lock_guard guard(mutex);
    script.start = std::move(error);
    script.startWithoutError = withoutError;
}

void SimulatedAssetWriters::setReady(bool ready) {
    std::lock_guard guard(mutex);
    script.ready = ready;
}

void SimulatedAssetWriters::failAppends(std::optional<PlatformError> error) {
    std::lock_guard guard(mutex);
    script.append = std::move(error);
}

void SimulatedAssetWriters::failFinish(std::optional<PlatformError> error) {
    std::lock_guard guard(mutex);
    script.finish = std::move(error);
}

void SimulatedAssetWriters::keepAfterFailure(std::optional<int64_t> frames) {
    std::lock_guard guard(mutex);
    script.keptAfterFailure = frames;
}

void SimulatedAssetWriters::blockAppends(bool blocked) {
    {
        std::lock_guard guard(mutex);
        script.blocked = blocked;
    }
    // Notified after the lock is released, so a woken append can take the mutex at once. Waiters
    // check the flag again themselves, so a call that sets blocked to true lets nobody through.
    unblocked.notify_all();
}

// An append raises the count and begins its wait under one hold of the mutex, so a test that reads
// 1 here knows the append is parked. An unblocked append passes through without ever being seen in
// the count.
int SimulatedAssetWriters::blockedAppends() const {
    std::lock_guard guard(mutex);
    return waitingAppends;
}

SimulatedAssetWriter::SimulatedAssetWriter(SimulatedAssetWriters& owner, std::string url, std::string fileType)
    : AVAssetWriter(std::move(url), std::move(fileType)), owner(owner) {}

bool SimulatedAssetWriter::settingsSupported(const AudioSettings& settings) const {
    auto format = settings.find(AVFormatIDKey);
    return format != settings.end() && format->second == AudioSettingValue(int64_t(kAudioFormatMPEG4AAC));
}

bool SimulatedAssetWriter::openFile(const AudioSettings& settings, PlatformError& outError) {
    {
        std::lock_guard guard(owner.mutex);
        // A scripted failure returns before the file is opened, so a file already at that path
        // keeps its contents.
        if (owner.script.start) {
            outError = owner.script.startWithoutError ? PlatformError{} : *owner.script.start;
            return false;
        }
    }
    // Creates an empty file, or empties an existing one. No audio is written to it later; appended
    // samples stay in memory.
    std::ofstream file(outputURL(), std::ios::binary | std::ios::trunc);
    if (!file) {
        outError = PlatformError{"NSCocoaErrorDomain", 4, "The folder doesn't exist.", {}};
        return false;
    }
    std::lock_guard guard(mutex);
    openedWith = settings;
    return true;
}

std::optional<int64_t> SimulatedAssetWriter::framesKeptAfterFailure() const {
    std::lock_guard guard(owner.mutex);
    return owner.script.keptAfterFailure;
}

bool SimulatedAssetWriter::readyForMoreMediaData() const {
    std::lock_guard guard(owner.mutex);
    return owner.script.ready;
}

bool SimulatedAssetWriter::append(const CMSampleBuffer& sampleBuffer, CMTime sessionStart, PlatformError& outError) {
    {
        std::unique_lock guard(owner.mutex);
        ++owner.waitingAppends;
        owner.unblocked.wait(guard, [this] { return !owner.script.blocked; });
        --owner.waitingAppends;
        // Read after the wait, so an error scripted while an append is parked applies to that
        // append as soon as it is released. A refused buffer is not recorded.
        if (owner.script.append) {
            outError = *owner.script.append;
            return false;
        }
    }
    RecordedSampleBuffer recorded;
    recorded.numSamples = sampleBuffer.numSamples;
    recorded.presentationTime = sampleBuffer.presentationTimeStamp;
    recorded.sampleRate = sampleBuffer.format->streamDescription.mSampleRate;
    // Counts floats from the byte size, not from numSamples: 4096 bytes give 1024 floats. Bytes
    // that don't fill a whole float are left out, so 10 bytes give 2 floats and 8 copied bytes.
    recorded.samples.resize(sampleBuffer.data->bytes.size() / sizeof(float));
    std::memcpy(recorded.samples.data(), sampleBuffer.data->bytes.data(), recorded.samples.size() * sizeof(float));
    std::lock_guard guard(mutex);
    start = sessionStart;
    buffers.push_back(std::move(recorded));
    return true;
}

bool SimulatedAssetWriter::finish(PlatformError& outError) {
    {
        std::lock_guard guard(mutex);
        // Counted before the script is consulted, so finishCount includes finishes that fail.
        ++finishes;
    }
    std::lock_guard guard(owner.mutex);
    if (owner.script.finish) {
        outError = *owner.script.finish;
        return false;
    }
    return true;
}

AudioSettings SimulatedAssetWriter::settings() const {
    std::lock_guard guard(mutex);
    return openedWith;
}

std::optional<CMTime> SimulatedAssetWriter::sessionStart() const {
    std::lock_guard guard(mutex);
    return start;
}

std::vector<RecordedSampleBuffer> SimulatedAssetWriter::appended() const {
    std::lock_guard guard(mutex);
    return buffers;
}

int SimulatedAssetWriter::finishCount() const {
    std::lock_guard guard(mutex);
    return finishes;
}

std::vector<float> SimulatedAssetWriter::allSamples() const {
    std::lock_guard guard(mutex);
    std::vector<float> all;
    for (const auto& buffer : buffers) all.insert(all.end(), buffer.samples.begin(), buffer.samples.end());
    return all;
}

} // namespace vopra

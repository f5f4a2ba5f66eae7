#pragma once
// AACRecorder: writes one source's mono float samples to an AAC .m4a file through the asset-writer port,
// converting to a rate the encoder accepts. An actor; only stop() suspends (while the file is finished).
// Its diagnostics go to stderr.

#include "AudioTypes.h"
#include "Concurrency.h"
#include "Platform/AVAssetWriter.h"
#include "Platform/AVAudioConverter.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vopra {

class AACRecorderError : public std::exception {
public:
    enum class Kind { startWritingFailed, directoryNotFound, cannotAddInput, cannotCreateConverter };

    static AACRecorderError startWritingFailed(std::string message) {
        return {Kind::startWritingFailed, "Failed to start writing: " + message};
    }
    static AACRecorderError directoryNotFound() { return {Kind::directoryNotFound, "Could not find caches directory"}; }
    static AACRecorderError cannotAddInput() { return {Kind::cannotAddInput, "Cannot add audio input to asset writer"}; }
    static AACRecorderError cannotCreateConverter() {
        return {Kind::cannotCreateConverter, "Cannot create audio converter for resampling"};
    }

    Kind kind() const { return kind_; }
    const std::string& errorDescription() const { return description; }
    const char* what() const noexcept override { return description.c_str(); }

private:
    AACRecorderError(Kind kind, std::string text) : kind_(kind), description(std::move(text)) {}
    Kind kind_;
    std::string description;
};

class AACRecorder : public std::enable_shared_from_this<AACRecorder> {
public:
    // `executor`: where the recorder's strand runs; given its owner's strand, the recorder shares it.
    AACRecorder(std::string outputURL, AudioSourceType source, double sampleRate);
    AACRecorder(std::string outputURL, AudioSourceType source, double sampleRate, const Executor& executor);

    // A recorder for "<caches>/vopra/audio-recordings/vopra-audio-<session>-<mic|sys>.m4a"; an old file there
    // is removed. Recordings are private: the folders it creates are 0700 whatever the umask, and a
    // recordings folder that others can enter is tightened to 0700. Throws AACRecorderError or
    // std::filesystem::filesystem_error.
    static std::shared_ptr<AACRecorder> createWithDefaultPath(const std::string& sessionId, AudioSourceType source,
                                                              double sampleRate);
    static std::shared_ptr<AACRecorder> createWithDefaultPath(const std::string& sessionId, AudioSourceType source,
                                                              double sampleRate, const Executor& executor);
    // $XDG_CACHE_HOME, else ~/.cache; empty when neither can be found.
    static std::string cachesDirectory();
    static double encoderSampleRateFor(double sampleRate);

    // Throws AACRecorderError or PlatformErrorException.
    asio::awaitable<void> start();
    asio::awaitable<void> appendSamples(std::vector<float> samples);
    asio::awaitable<void> stop();
    const std::string& getOutputURL() const { return outputURL; }
    // The first failure that stopped this recorder writing, in words for the user ("Recording of the
    // microphone stopped: No space left on device (<file> keeps the first 6.7 s)"); given once, then empty.
    // Appends and stop never throw, so the owner asks after each of them.
    std::optional<std::string> takeWriteFailure();
    double encoderRate() const { return encoderSampleRate; }

private:
    void startOnStrand();
    void appendOnStrand(std::vector<float>& samples);
    asio::awaitable<void> stopOnStrand();
    void flushSamples();
    void writeSamples(const std::vector<float>& samples, int64_t frameCount);
    bool resampleSamples(const std::vector<float>& samples, int64_t frameCount, std::vector<float>& out);
    std::vector<float> drainConverter();
    CMSampleBufferRef createSampleBuffer(const std::vector<float>& samples, int64_t frameCount);
    std::string prefix() const;
    void appendFailureReport(int64_t frameCount, size_t sampleCount, int64_t encodedCount);
    void finishFailureReport();
    bool writerFailed() const;
    void noteWriteFailure();

    Strand strand;
    std::shared_ptr<AVAssetWriter> assetWriter;
    std::shared_ptr<AVAssetWriterInput> audioInput;
    bool isRecording = false;
    std::vector<float> buffer;
    int64_t sampleTime = 0;
    int64_t totalSamplesWritten = 0;
    double sampleRate;
    std::string outputURL;
    AudioSourceType source;
    double encoderSampleRate;
    std::shared_ptr<AVAudioConverter> audioConverter;
    bool writeFailureNoted = false;
    std::mutex failureMutex; // the owner may ask from another strand
    std::optional<std::string> untakenWriteFailure;
};

} // namespace vopra

#pragma once
// AACRecorder: writes one source's mono float samples to an AAC .m4a file through the asset-writer port,
// converting to a rate the encoder accepts. An actor for start and stop; the samples go through a bounded
// queue to an encoder thread of its own, so a slow disk never holds up whoever appends. The encoder
// thread alone touches the writer, the converter and the counters while it runs (from start to the end of
// stop). Its diagnostics go to stderr.

#include "AudioTypes.h"
#include "Concurrency.h"
#include "Platform/Facade/AVAudioConverter.h"
#include "Platform/Platform.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vopra {

class AACRecorderError : public std::exception {
public:
    enum class Kind { startWritingFailed, directoryNotFound, cannotAddInput, cannotCreateConverter };

    static AACRecorderError startWritingFailed(std::string message) {
        return {Kind::startWritingFailed, "Failed to start writing: " + message};
    }
    static AACRecorderError directoryNotFound() {
        return {Kind::directoryNotFound, "Could not find caches directory"};
    }
    static AACRecorderError cannotAddInput() {
        return {Kind::cannotAddInput, "Cannot add audio input to asset writer"};
    }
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
    AACRecorder(const Platform& platform, std::string outputURL, AudioSourceType source, double sampleRate);
    AACRecorder(const Platform& platform, std::string outputURL, AudioSourceType source, double sampleRate,
                const Executor& executor);
    // A recorder still running is abandoned: its file is not finished.
    ~AACRecorder();

    // Audio the queue to the encoder thread holds before it drops: a disk may pause for seconds.
    static constexpr double kQueueSeconds = 10.0;

    // A recorder for "<caches>/vopra/audio-recordings/vopra-audio-<session>-<mic|sys>.m4a"; an old file there
    // is removed. Recordings are private: the folders it creates are 0700 whatever the umask, and a
    // recordings folder that others can enter is tightened to 0700. Throws AACRecorderError or
    // std::filesystem::filesystem_error.
    static std::shared_ptr<AACRecorder> createWithDefaultPath(const Platform& platform,
                                                              const std::string& sessionId,
                                                              AudioSourceType source, double sampleRate);
    static std::shared_ptr<AACRecorder> createWithDefaultPath(const Platform& platform,
                                                              const std::string& sessionId,
                                                              AudioSourceType source, double sampleRate,
                                                              const Executor& executor);
    // $XDG_CACHE_HOME, else ~/.cache; empty when neither can be found.
    static std::string cachesDirectory();
    static double encoderSampleRateFor(double sampleRate);

    // Throws AACRecorderError or PlatformErrorException.
    asio::awaitable<void> start();
    // Queues the samples and waits until the encoder thread has taken them (written them, or kept them
    // for the next write while the writer is not ready). Never dropped for a full queue: the caller waits.
    asio::awaitable<void> appendSamples(std::vector<float> samples);
    // Queues the samples and returns at once; never blocks on the disk. While the queue already holds
    // `kQueueSeconds` of audio the samples are dropped: the first drop of such a stall writes a line to
    // stderr and returns the message for the user, the later ones of the same stall return nothing. The
    // file gets silence in their place, so that it stays in time with the session.
    // Not recording: the samples are dropped without a word.
    std::optional<std::string> enqueueSamples(std::vector<float> samples);
    // Writes what is queued, then finishes the file (also when the disk is stalled: it waits for it).
    asio::awaitable<void> stop();
    const std::string& getOutputURL() const { return outputURL; }
    // The first failure that stopped this recorder writing, in words for the user ("Recording of the
    // microphone stopped: No space left on device (<file> keeps the first 6.7 s)"); given once, then empty.
    // Appends and stop never throw, so the owner asks after each of them.
    std::optional<std::string> takeWriteFailure();
    double encoderRate() const { return encoderSampleRate; }

private:
    struct Pending {
        std::vector<float> samples;
        std::function<void()> taken; // resumes an awaiting appendSamples
        int64_t silenceBefore = 0;   // samples dropped just before these: silence keeps the file in time
    };
    enum class Queued { yes, notRecording, dropped };

    void startOnStrand();
    Queued queueSamples(std::vector<float>& samples, std::function<void()>& taken,
                        std::optional<std::string>& notice);
    asio::awaitable<void> stopOnStrand();
    void encodeLoop();
    void appendOnThread(std::vector<float>& samples);
    void finishOnThread();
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
    AssetWriterFactory makeWriter;
    std::string outputURL;
    AudioSourceType source;
    double encoderSampleRate;
    std::shared_ptr<AVAudioConverter> audioConverter;
    bool writeFailureNoted = false;
    std::mutex failureMutex; // the owner may ask from another strand
    std::optional<std::string> untakenWriteFailure;

    // Between the appenders and the encoder thread.
    std::thread encoder;
    std::mutex queueMutex;
    std::condition_variable queueChanged;
    std::deque<Pending> queue;
    size_t queuedSamples = 0; // including the item the encoder thread is writing
    size_t queueCapacity;
    size_t wakeThreshold; // the encoder thread is woken for batches of this many samples
    bool accepting = false;
    bool finishing = false;
    bool abandoned = false;
    bool overflowing = false;
    int64_t droppedSamples = 0; // during the current stall, for the report
    int64_t gapSamples = 0;     // dropped since the last samples that went in
};

} // namespace vopra

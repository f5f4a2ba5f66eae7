/*
 * Records one mono float stream into an AAC .m4a file without making the audio source wait for the
 * disk. Buffers enter a bounded queue under queueMutex; a dedicated encoder thread takes them out,
 * resamples them when the encoder needs another rate, and hands them to the asset writer. Start
 * resets the state before that thread exists. From then until the join in stop, the writer, the
 * input, the held-back buffer and the sample counters are used by the encoder thread, so they need
 * no lock. Stop lets the queue run empty, then the file is finished on the encoder thread.
 */
#include "AACRecorder.h"

#include "Output.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <pthread.h>
#include <utility>

namespace vopra {

namespace fs = std::filesystem;

namespace {

// Rates print with a fractional part: 16000 as "16000.0".
std::string rateText(double rate) {
    char text[40];
    // to_chars picks the shortest text that reads back as the same double and writes no
    // terminating zero, hence the explicit end pointer. 44100 comes out as "44100" and gains ".0";
    // 100000 comes out as "1e+05" and stays so, because an exponent already marks it as a
    // floating-point number.
    auto result = std::to_chars(text, text + sizeof(text), rate);
    std::string out(text, result.ptr);
    if (out.find_first_of(".e") == std::string::npos && out.find("inf") == std::string::npos &&
        out.find("nan") == std::string::npos)
        out += ".0";
    return out;
}

// The user info heading appears only when there are entries, so a report never ends in an empty
// section.
void appendErrorLines(std::string& report, const PlatformError& error) {
    report += "  Error domain: " + error.domain + "\n";
    report += "  Error code: " + std::to_string(error.code) + "\n";
    if (!error.userInfo.empty()) {
        report += "  User info:\n";
        for (const auto& [key, value] : error.userInfo)
            report += "    " + key + ": " + value + "\n";
    }
}

// The report is assembled whole and written at once; its lines each end in a line feed.
void writeReport(std::string report) {
    if (!report.empty() && report.back() == '\n') report.pop_back();
    printErr(report);
}

// Creates what is missing of `folder` for the owner alone. The mode is set after mkdir because the umask
// may take bits from it; folders that already exist above ours are the user's and left as they are.
void makePrivateFolders(const fs::path& folder) {
    fs::path current;
    // Iterating a path yields its root first, so "/home/u/.cache" is visited as "/", "/home",
    // "/home/u" and so on, parents before children. These filesystem calls throw on failure, which
    // ends the creation of the recorder.
    for (const auto& part : folder) {
        current /= part;
        if (fs::exists(current)) continue;
        // create_directory returns false when the folder appeared since the check above; its mode
        // is then not touched here.
        if (fs::create_directory(current))
            fs::permissions(current, fs::perms::owner_all, fs::perm_options::replace);
    }
}

// A mode of 0750 masked with this leaves 0050, which is not none, so the folder counts as open;
// 0700 leaves nothing.
constexpr fs::perms othersAccess = fs::perms::group_all | fs::perms::others_all;

} // namespace

AACRecorder::AACRecorder(const Platform& platform, std::string url, AudioSourceType source, double rate)
    : AACRecorder(platform, std::move(url), source, rate, platform.executor) {}

// Both the capacity and the wake threshold are at least 1, whatever the rate: a rate of zero or
// below is sized as 48000. A capacity of 160000 samples gives a threshold of 8000.
AACRecorder::AACRecorder(const Platform& platform, std::string url, AudioSourceType source, double rate,
                         const Executor& executor)
    : strand(makeStrand(executor)), sampleRate(rate), makeWriter(platform.makeWriter),
      outputURL(std::move(url)), source(source), encoderSampleRate(encoderSampleRateFor(rate)),
      queueCapacity(size_t(std::max(1.0, (rate > 0 ? rate : 48000.0) * kQueueSeconds))),
      // A wake-up per buffer would cost more than encoding it; a file is in no hurry (half a second).
      wakeThreshold(std::max<size_t>(1, queueCapacity / 20)) {}

// After a completed stop the thread is already joined and there is nothing to do. Otherwise the
// recording is given up: encodeLoop returns without writing what is queued and without finishing
// the file. The flag is set under the mutex so that the thread cannot check it, miss the change
// and then sleep through the notification.
AACRecorder::~AACRecorder() {
    if (!encoder.joinable()) return;
    {
        std::lock_guard lock(queueMutex);
        abandoned = true;
    }
    queueChanged.notify_one();
    encoder.join();
}

double AACRecorder::encoderSampleRateFor(double rate) {
    // The lookup is by exact value, so a rate that is not listed, such as 96000 or 16000.5, is
    // encoded at 32000 and goes through the converter.
    static const std::map<double, double> table = {{8000, 32000},  {16000, 32000}, {22050, 44100},
                                                   {24000, 48000}, {32000, 32000}, {44100, 44100},
                                                   {48000, 48000}};
    auto found = table.find(rate);
    return found == table.end() ? 32000 : found->second;
}

std::string AACRecorder::cachesDirectory() {
    // A relative XDG_CACHE_HOME is ignored, as an empty one is, and HOME decides instead. An empty
    // result means neither was usable, which createWithDefaultPath turns into an exception.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') return xdg;
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.cache";
    return {};
}

std::shared_ptr<AACRecorder> AACRecorder::createWithDefaultPath(const Platform& platform,
                                                                const std::string& sessionId,
                                                                AudioSourceType source, double sampleRate) {
    return createWithDefaultPath(platform, sessionId, source, sampleRate, platform.executor);
}

std::shared_ptr<AACRecorder> AACRecorder::createWithDefaultPath(const Platform& platform,
                                                                const std::string& sessionId,
                                                                AudioSourceType source, double sampleRate,
                                                                const Executor& executor) {
    std::string caches = cachesDirectory();
    if (caches.empty()) throw AACRecorderError::directoryNotFound();
    fs::path folder = fs::path(caches) / "vopra" / "audio-recordings";
    if (!fs::exists(folder)) makePrivateFolders(folder);
    // Meetings are private: a folder left open by an earlier version (or by hand) is closed again.
    if ((fs::status(folder).permissions() & othersAccess) != fs::perms::none) {
        // Failing to close the folder is only a warning; the recording still goes ahead.
        std::error_code error;
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
        if (error) {
            printErr("AACRecorder (" + std::string(rawValue(source)) + "): Warning - " + folder.string() +
                     " stays open to other users: " + error.message());
        }
    }
    // A slash in the id would turn the file name into a path through other folders. "a/b" from the
    // microphone becomes "vopra-audio-a-b-mic.m4a".
    std::string session = sessionId;
    for (char& c : session) {
        if (c == '/') c = '-';
    }
    std::string name =
        "vopra-audio-" + session + "-" + (source == AudioSourceType::microphone ? "mic" : "sys") + ".m4a";
    fs::path file = folder / name;
    // symlink_status looks at the link itself, so even a link to nothing counts as existing, and
    // remove deletes the link and not its target. An earlier recording with the same session and
    // source is replaced.
    if (fs::exists(fs::symlink_status(file))) fs::remove(file);
    // The recorder has to live in a shared_ptr: appendSamples and stopOnStrand call
    // shared_from_this.
    return std::make_shared<AACRecorder>(platform, file.string(), source, sampleRate, executor);
}

std::string AACRecorder::prefix() const {
    // The parenthesis is left open on purpose of the format: callers append "): " and their
    // message.
    return "AACRecorder (" + std::string(rawValue(source));
}

asio::awaitable<void> AACRecorder::start() {
    // A coroutine lambda reads its captures from the closure object, so the closure is a named
    // local that lives until the await is over.
    auto body = [this]() -> asio::awaitable<void> {
        startOnStrand();
        co_return;
    };
    co_await runOn(strand, body);
}

void AACRecorder::startOnStrand() {
    // Starting a running recorder does nothing; going on would assign to a joinable std::thread,
    // which terminates the process.
    if (isRecording) return;
    buffer.clear();
    sampleTime = 0;
    totalSamplesWritten = 0;
    writeFailureNoted = false;
    {
        std::lock_guard lock(failureMutex);
        untakenWriteFailure.reset();
    }

    // The new writer and input stay local until startWriting has succeeded. An exception before
    // that leaves isRecording false and no encoder thread behind, so start can be called again.
    auto writer = makeWriter(outputURL, AVFileTypeAppleM4A);

    std::vector<uint8_t> layout(32, 0);
    const uint32_t monoTag = 0x00640001; // kAudioChannelLayoutTag_Mono, in host order like the record itself
    std::memcpy(layout.data(), &monoTag, sizeof(monoTag));
    AudioSettings settings = {
        {AVFormatIDKey, int64_t(kAudioFormatMPEG4AAC)},
        {AVSampleRateKey, encoderSampleRate},
        {AVNumberOfChannelsKey, int64_t(1)},
        {AVEncoderBitRateKey, int64_t(64000)},
        {AVChannelLayoutKey, layout},
    };

    // With equal rates no converter is made and writeSamples passes the samples through unchanged.
    if (encoderSampleRate != sampleRate) {
        auto from = AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, sampleRate, 1, false);
        auto to = AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, encoderSampleRate, 1, false);
        std::shared_ptr<AVAudioConverter> converter;
        if (from && to) converter = AVAudioConverter::make(*from, *to);
        if (!converter) throw AACRecorderError::cannotCreateConverter();
        audioConverter = converter;
        printErr(prefix() + "): Resampling from " + rateText(sampleRate) + "Hz to " +
                 rateText(encoderSampleRate) + "Hz for AAC encoding");
    }
    // The converter carries the stream's filter state; a new recording starts a new stream.
    if (audioConverter) audioConverter->reset();

    auto input = std::make_shared<AVAssetWriterInput>(AVMediaTypeAudio, settings);
    input->expectsMediaDataInRealTime = true;
    if (!writer->canAddInput(*input)) throw AACRecorderError::cannotAddInput();
    writer->addInput(*input);
    if (!writer->startWriting()) {
        const auto& error = writer->error();
        throw AACRecorderError::startWritingFailed(
            error && !error->localizedDescription.empty() ? error->localizedDescription : "Unknown");
    }
    writer->startSessionAtSourceTime(CMTime::zero());
    assetWriter = writer;
    audioInput = input;
    // From here stop has work to do. The queue state is reset before the thread starts, and
    // samples accepted before its first wait are not lost, because the wait checks the queue
    // itself.
    isRecording = true;
    {
        std::lock_guard lock(queueMutex);
        queue.clear();
        queuedSamples = 0;
        accepting = true;
        finishing = false;
        abandoned = false;
        overflowing = false;
        droppedSamples = 0;
        gapSamples = 0;
    }
    encoder = std::thread([this] { encodeLoop(); });
}

// Completes once the encoder thread has dealt with the samples, so a caller that awaits each
// buffer is slowed to the speed of the disk. When nothing is being recorded, or the buffer is
// empty, it completes without waiting for the encoder.
asio::awaitable<void> AACRecorder::appendSamples(std::vector<float> samples) {
    auto self = shared_from_this();
    auto initiation = [self, &samples](auto handler) {
        // std::function needs a copyable callable and the completion handler can only be moved, so
        // the handler sits behind a shared_ptr.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        std::function<void()> taken = [shared] {
            auto executor = asio::get_associated_executor(*shared);
            // Posting resumes the caller on its own executor; a direct call would run the caller's
            // code on the encoder thread.
            asio::post(executor, [shared]() mutable { (*shared)(); });
        };
        std::optional<std::string> notice;
        // The callback is moved into the queue only when the answer is yes, so in the other cases
        // it is still intact and must be called here, or the caller would stay suspended forever.
        if (self->queueSamples(samples, taken, notice) != Queued::yes) taken();
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation),
                                                                         asio::use_awaitable);
}

// Does not wait. The empty callback tells queueSamples that the caller cannot be held back, which
// is what permits dropping. The returned notice is set only for the first buffer lost in a stall.
std::optional<std::string> AACRecorder::enqueueSamples(std::vector<float> samples) {
    std::function<void()> none;
    std::optional<std::string> notice;
    queueSamples(samples, none, notice);
    return notice;
}

// Both callers pass an empty notice, and the code below relies on it: a filled one means that this
// call began a stall. The samples and the callback are moved from only when the answer is yes.
AACRecorder::Queued AACRecorder::queueSamples(std::vector<float>& samples, std::function<void()>& taken,
                                              std::optional<std::string>& notice) {
    const size_t count = samples.size();
    bool wake = false;
    {
        std::lock_guard lock(queueMutex);
        if (!accepting) return Queued::notRecording;
        if (count == 0) return Queued::notRecording; // nothing to write, nothing to wait for
        // One buffer larger than the whole queue still goes in when nothing waits before it. A caller that
        // waits for its samples to be taken holds them back itself, so they always go in.
        if (!taken && queuedSamples > 0 && queuedSamples + count > queueCapacity) {
            // Two counts of the same loss with different ends: droppedSamples lasts until the loss
            // is reported, gapSamples until the next accepted buffer carries it off as silence.
            // With capacity 160000 and 150000 queued, a buffer of 20000 is dropped, and the next
            // one that fits is preceded by 20000 zeros.
            droppedSamples += int64_t(count);
            gapSamples += int64_t(count);
            if (overflowing) return Queued::dropped;
            overflowing = true;
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.1f", double(queuedSamples) / sampleRate);
            notice = std::string("Recording of the ") +
                     (source == AudioSourceType::microphone ? "microphone" : "system audio") +
                     " is losing audio: writing to " + outputURL + " fell " + seconds + " s behind";
        } else {
            queuedSamples += count;
            // Must be worked out before the callback is moved away on the next line. Below the
            // threshold nobody is notified and the samples wait for a later buffer or for stop; a
            // caller that waits wakes the thread at once, since it may send nothing more until
            // then.
            wake = taken || queuedSamples >= wakeThreshold;
            queue.push_back(Pending{std::move(samples), std::move(taken), std::exchange(gapSamples, 0)});
        }
    }
    // The warning is printed after the lock is released, so a slow stderr does not hold up the
    // encoder thread.
    if (notice) {
        printErr(prefix() + "): Warning - the disk is not keeping up; audio is dropped until it catches up");
        return Queued::dropped;
    }
    if (wake) queueChanged.notify_one();
    return Queued::yes;
}

void AACRecorder::encodeLoop() {
    pthread_setname_np(pthread_self(), "vopra-aac"); // apart from the pool in profiles and /proc
    for (;;) {
        Pending item;
        {
            std::unique_lock lock(queueMutex);
            // The order of the checks below matters: abandoning wins over queued samples, while
            // finishing takes effect only once the queue is empty.
            queueChanged.wait(lock, [this] { return !queue.empty() || finishing || abandoned; });
            if (abandoned) return;
            if (queue.empty()) break; // finishing, and everything queued is written
            // The lock covers only the move out of the queue. Encoding happens without it, so a
            // stalled write does not block whoever is queueing.
            item = std::move(queue.front());
            queue.pop_front();
        }
        // In pieces of the batch size, so that a long gap is not one huge buffer.
        for (int64_t left = item.silenceBefore; left > 0;) {
            // A threshold of zero would make empty pieces and never end this loop; the constructor
            // rules that out. With a threshold of 8000, a gap of 20000 is written as 8000, 8000
            // and 4000 zeros.
            std::vector<float> silence(size_t(std::min<int64_t>(left, int64_t(wakeThreshold))), 0.0f);
            left -= int64_t(silence.size());
            appendOnThread(silence);
        }
        appendOnThread(item.samples);
        int64_t lost = 0;
        {
            std::lock_guard lock(queueMutex);
            // Samples count as queued until they have been dealt with, so the buffer in hand still
            // takes up capacity. This relies on appendOnThread leaving the vector at its size; if
            // it were moved or swapped out there, the count would never come down.
            queuedSamples -= item.samples.size();
            // Half empty again: the next stall is a new one, and the host hears of it.
            if (overflowing && queuedSamples <= queueCapacity / 2) {
                overflowing = false;
                // For a capacity of 160000 the stall ends at 80000 or fewer. Waiting for half
                // keeps a queue that hovers around full from sending a notice for each lost
                // buffer.
                lost = std::exchange(droppedSamples, 0);
            }
        }
        if (lost > 0) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.1f", double(lost) / sampleRate);
            printErr(prefix() + "): Warning - writing caught up; " + seconds +
                     " s of audio could not be recorded (silence keeps the file in time)");
        }
        // Called even when the writer has failed and the samples were discarded, so a waiting
        // caller always gets to go on.
        if (item.taken) item.taken();
    }
    finishOnThread();
}

void AACRecorder::appendOnThread(std::vector<float>& samples) {
    // A failed writer never takes samples again: queueing them would only grow for the rest of the session.
    if (writerFailed()) {
        noteWriteFailure();
        return;
    }
    // Nothing held back: the samples go out as they are, without a copy.
    if (buffer.empty() && audioInput && audioInput->isReadyForMoreMediaData()) {
        writeSamples(samples, int64_t(samples.size()));
        return;
    }
    // Older samples are still held back or the input is not ready. New ones go behind them, which
    // keeps the audio in order.
    buffer.insert(buffer.end(), samples.begin(), samples.end());
    flushSamples();
}

void AACRecorder::flushSamples() {
    if (buffer.empty() || !audioInput || !audioInput->isReadyForMoreMediaData()) return;
    std::vector<float> taken;
    // The buffer is emptied before the write, so samples whose write fails are not tried again.
    taken.swap(buffer);
    writeSamples(taken, int64_t(taken.size()));
}

void AACRecorder::writeSamples(const std::vector<float>& samples, int64_t frameCount) {
    if (!audioInput || !audioInput->isReadyForMoreMediaData()) {
        printErr(prefix() + "): Warning - Input not ready for data (isReadyForMoreMediaData: " +
                 (audioInput && audioInput->isReadyForMoreMediaData() ? "true" : "false") + ")");
        return;
    }
    std::vector<float> resampled;
    const std::vector<float>* encoded = &samples;
    int64_t encodedCount = frameCount;
    if (audioConverter) {
        if (!resampleSamples(samples, frameCount, resampled)) {
            printErr(prefix() + "): Warning - Failed to resample samples (frameCount: " +
                     std::to_string(frameCount) + ")");
            return;
        }
        encoded = &resampled;
        encodedCount = int64_t(resampled.size());
    }
    // The converter may keep a short input entirely to itself. Nothing is appended then, but the
    // input still counts in sampleTime below.
    if (encodedCount > 0) {
        auto sampleBuffer = createSampleBuffer(*encoded, encodedCount);
        if (!sampleBuffer) {
            printErr(prefix() + "): Warning - Failed to create sample buffer (frameCount: " +
                     std::to_string(encodedCount) + ", samples: " + std::to_string(encoded->size()) + ")");
            return;
        }
        if (!audioInput->appendSampleBuffer(sampleBuffer)) {
            appendFailureReport(frameCount, samples.size(), encodedCount);
            if (writerFailed()) noteWriteFailure();
            return;
        }
    }
    // The two counters run on different clocks: sampleTime in frames at the source rate,
    // totalSamplesWritten in frames at the encoder rate. One second resampled from 16000 to 32000
    // adds 16000 to the first and about 32000 to the second. A failed write returns earlier and
    // moves neither.
    sampleTime += frameCount;
    totalSamplesWritten += encodedCount;
}

// Each input is handed to the converter exactly once; the converter keeps its filter state between
// writes, so what comes out is one continuous stream (its tail is drained at stop).
bool AACRecorder::resampleSamples(const std::vector<float>& samples, int64_t frameCount,
                                  std::vector<float>& out) {
    // Frame counts of PCM buffers are 32 bits wide. The count is only checked here; the conversion
    // takes the whole vector.
    if (frameCount < 0 || frameCount > int64_t(UINT32_MAX)) return false;
    std::optional<PlatformError> error;
    auto converted = convertOnce(*audioConverter, samples, error);
    if (!converted) {
        if (error) printErr(prefix() + "): Resampling error: " + error->localizedDescription);
        return false;
    }
    out = std::move(*converted);
    return true;
}

// Tells the converter that no more input comes and collects what its filter still holds. The
// converter is at the end of its stream afterwards and needs the reset in startOnStrand before it
// is used again.
std::vector<float> AACRecorder::drainConverter() {
    std::vector<float> tail;
    if (!audioConverter) return tail;
    AVAudioConverterInputBlock ended = [](uint32_t, AVAudioConverterInputStatus& status) {
        status = AVAudioConverterInputStatus::endOfStream;
        return std::shared_ptr<AVAudioPCMBuffer>();
    };
    // The bound keeps a converter that never reports its end from looping forever; it allows 64
    // times 4096, or 262144 frames. Each round's frames are added before the status is checked,
    // because the final round can carry some too.
    for (int round = 0; round < 64; ++round) {
        auto output = AVAudioPCMBuffer::make(audioConverter->outputFormat(), 4096);
        if (!output) break;
        std::optional<PlatformError> error;
        auto status = audioConverter->convertToBuffer(*output, error, ended);
        const float* data = output->floatChannelData()[0];
        tail.insert(tail.end(), data, data + output->frameLength());
        if (status != AVAudioConverterOutputStatus::haveData || output->frameLength() == 0) break;
    }
    return tail;
}

// Callers pass a frameCount equal to samples.size(). A null result means that one of the steps
// failed.
CMSampleBufferRef AACRecorder::createSampleBuffer(const std::vector<float>& samples, int64_t frameCount) {
    AudioStreamBasicDescription description{};
    description.mSampleRate = encoderSampleRate;
    description.mFormatID = kAudioFormatLinearPCM;
    description.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    // In linear PCM a packet is one frame, and a mono frame is one 4-byte float, so packet and
    // frame sizes must agree.
    description.mBytesPerPacket = 4;
    description.mFramesPerPacket = 1;
    description.mBytesPerFrame = 4;
    description.mChannelsPerFrame = 1;
    description.mBitsPerChannel = 32;
    CMAudioFormatDescriptionRef format;
    if (CMAudioFormatDescriptionCreate(description, format) != noErr) return nullptr;

    // Continuous on the encoder's time base: each buffer starts where the encoded audio before it ended.
    CMTime presentationTime = CMTimeMake(totalSamplesWritten, int32_t(encoderSampleRate));

    CMBlockBufferRef block;
    if (CMBlockBufferCreateWithMemoryBlock(samples.size() * sizeof(float), block) != noErr) return nullptr;
    if (CMBlockBufferReplaceDataBytes(samples.data(), *block, 0, samples.size() * sizeof(float)) != noErr)
        return nullptr;
    CMSampleBufferRef sampleBuffer;
    if (CMAudioSampleBufferCreateReadyWithPacketDescriptions(block, format, frameCount, presentationTime,
                                                             sampleBuffer) != noErr)
        return nullptr;
    return sampleBuffer;
}

// Expects audioInput to be set, which holds after the refused append in writeSamples.
void AACRecorder::appendFailureReport(int64_t frameCount, size_t sampleCount, int64_t encodedCount) {
    std::string report = prefix() + "): Warning - Failed to append sample buffer\n";
    report += "  Frame count: " + std::to_string(frameCount) + "\n";
    report += "  Sample count: " + std::to_string(sampleCount) + "\n";
    report += "  Encoded frame count: " + std::to_string(encodedCount) + "\n";
    report += "  Total samples written so far: " + std::to_string(totalSamplesWritten) + "\n";
    report += "  Sample time: " + std::to_string(sampleTime) + "\n";
    if (assetWriter && assetWriter->error()) {
        report += "  Writer status: " + std::to_string(int(assetWriter->status())) + "\n";
        report += "  Localized description: " + assetWriter->error()->localizedDescription + "\n";
        appendErrorLines(report, *assetWriter->error());
    } else {
        if (assetWriter) report += "  Writer status: " + std::to_string(int(assetWriter->status())) + "\n";
        report += "  No error object available\n";
    }
    report += "  Output URL: " + outputURL + "\n";
    report += std::string("  Input ready for data: ") +
              (audioInput->isReadyForMoreMediaData() ? "true" : "false") + "\n";
    writeReport(report);
}

asio::awaitable<void> AACRecorder::stop() {
    auto body = [this] { return stopOnStrand(); };
    co_await runOn(strand, body);
}

asio::awaitable<void> AACRecorder::stopOnStrand() {
    if (!isRecording) co_return;
    // Cleared before the first suspension, so a second stop that comes in meanwhile returns at
    // once, without waiting for the file.
    isRecording = false;
    {
        std::lock_guard lock(queueMutex);
        // Both flags change under one lock: once the encoder thread can see finishing, no further
        // buffer can enter the queue behind it.
        accepting = false;
        finishing = true;
    }
    queueChanged.notify_one();
    // The encoder thread writes what is queued and finishes the file; a stalled disk holds up only it.
    auto self = shared_from_this();
    // The join can last as long as the disk needs, so it runs on the blocking pool and leaves the
    // strand free. The captured pointer keeps the recorder alive until then.
    auto finished = [self] { self->encoder.join(); };
    co_await onBlockingPool(finished);
}

// Runs on the encoder thread once the queue is empty and no more samples come.
void AACRecorder::finishOnThread() {
    // Held-back samples come before the converter's tail in time and must pass through the
    // converter before it is told that the stream has ended.
    flushSamples();
    // The converter still holds the last few milliseconds: they belong in the file.
    if (audioConverter && audioInput && audioInput->isReadyForMoreMediaData()) {
        std::vector<float> tail = drainConverter();
        if (!tail.empty()) {
            auto sampleBuffer = createSampleBuffer(tail, int64_t(tail.size()));
            // sampleTime is not advanced, because the tail stems from input that was already
            // counted there.
            if (sampleBuffer && audioInput->appendSampleBuffer(sampleBuffer))
                totalSamplesWritten += int64_t(tail.size());
        }
    }
    int64_t lost;
    {
        std::lock_guard lock(queueMutex);
        // Anything left here was lost in a stall that had not cleared when recording stopped, so
        // encodeLoop has not reported it.
        lost = std::exchange(droppedSamples, 0);
        overflowing = false;
    }
    if (lost > 0) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", double(lost) / sampleRate);
        printErr(prefix() + "): Warning - " + seconds +
                 " s of audio could not be recorded while the disk was behind");
    }
    if (audioInput) audioInput->markAsFinished();
    if (!assetWriter) {
        assetWriter.reset();
        audioInput.reset();
        return;
    }
    printErr(prefix() + "): awaiting finishWriting (samples: " + std::to_string(totalSamplesWritten) +
             ")...");
    auto writer = assetWriter;
    writer->finishWriting([] {});
    auto status = writer->status();
    printErr(prefix() + "): finishWriting completed (status: " + std::to_string(int(status)) + ")");
    if (status == AVAssetWriterStatus::failed) {
        // Both calls read the writer's error and have to come before the writer is released below.
        finishFailureReport();
        noteWriteFailure();
    } else if (status == AVAssetWriterStatus::completed) {
        if (totalSamplesWritten < 1) {
            printErr(prefix() + "): No samples written, skipping file creation");
        } else {
            printErr(prefix() + "): Successfully finished writing (" + std::to_string(totalSamplesWritten) +
                     " samples, " + std::to_string(sampleTime) + " sample time)");
        }
    }
    // A file without any encoded audio is removed; failing to remove it is ignored.
    if (totalSamplesWritten == 0) {
        std::error_code ignored;
        if (fs::exists(outputURL, ignored)) fs::remove(outputURL, ignored);
    }
    assetWriter.reset();
    audioInput.reset();
}

bool AACRecorder::writerFailed() const {
    return assetWriter && assetWriter->status() == AVAssetWriterStatus::failed;
}

// Hands out the message once; later calls get nothing until another failure is noted. The lock is
// needed because the encoder thread stores the message.
std::optional<std::string> AACRecorder::takeWriteFailure() {
    std::lock_guard lock(failureMutex);
    return std::exchange(untakenWriteFailure, std::nullopt);
}

// Once per recording: what the user needs is that it stopped, why, and how much of it the file holds.
void AACRecorder::noteWriteFailure() {
    if (writeFailureNoted) return;
    writeFailureNoted = true;
    std::string cause = "Unknown error";
    if (assetWriter && assetWriter->error()) {
        const auto& error = *assetWriter->error();
        auto reason = error.userInfo.find(AVErrorFailureReasonKey);
        if (reason != error.userInfo.end() && !reason->second.empty()) {
            cause = reason->second;
        } else if (!error.localizedDescription.empty()) {
            cause = error.localizedDescription;
        }
    }
    // A writer that cuts the file back after a failure knows what stays; the samples handed over may be
    // more than that.
    std::optional<double> keptSeconds;
    std::error_code ignored;
    // Frames reported by the writer are at the encoder rate, so 80000 at 32000 Hz are 2.5 s, and a
    // report of zero means nothing was kept. Without a report the estimate uses sampleTime at the
    // source rate: 40000 at 16000 Hz are also 2.5 s.
    if (auto frames = assetWriter ? assetWriter->framesKeptAfterFailure() : std::nullopt) {
        if (*frames > 0) keptSeconds = double(*frames) / encoderSampleRate;
    } else if (sampleTime > 0 && fs::exists(outputURL, ignored)) {
        keptSeconds = double(sampleTime) / sampleRate;
    }
    std::string kept;
    if (keptSeconds) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", *keptSeconds);
        kept = outputURL + " keeps the first " + seconds + " s";
    } else {
        kept = "nothing of it was kept in " + outputURL;
    }
    std::string message = std::string("Recording of the ") +
                          (source == AudioSourceType::microphone ? "microphone" : "system audio") +
                          " stopped: " + cause + " (" + kept + ")";
    std::lock_guard lock(failureMutex);
    untakenWriteFailure = std::move(message);
}

// Requires assetWriter to be set, which finishOnThread has checked. A remaining buffer size above
// zero shows samples that the input was not ready to take.
void AACRecorder::finishFailureReport() {
    std::string report = prefix() + "): Failed to finish writing\n";
    report += "  Status: " + std::to_string(int(assetWriter->status())) + "\n";
    const auto& error = assetWriter->error();
    report +=
        "  Localized description: " + (error ? error->localizedDescription : std::string("Unknown")) + "\n";
    if (error) appendErrorLines(report, *error);
    report += "  Diagnostics:\n";
    report += "    Total samples written: " + std::to_string(totalSamplesWritten) + "\n";
    report += "    Sample time: " + std::to_string(sampleTime) + "\n";
    report += "    Remaining buffer size: " + std::to_string(buffer.size()) + "\n";
    report += "    Output URL: " + outputURL + "\n";
    if (audioInput)
        report += std::string("    Input ready for data: ") +
                  (audioInput->isReadyForMoreMediaData() ? "true" : "false") + "\n";
    writeReport(report);
}

} // namespace vopra

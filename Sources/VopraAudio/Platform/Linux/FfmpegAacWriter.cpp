#include "Platform/Linux/FfmpegAacWriter.h"

#include "Output.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace vopra {

namespace {

// Errors carry FFmpeg's own codes (AVERROR values).
constexpr const char* errorDomain = "FFmpeg";

std::string ffmpegMessage(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

BackendError writerError(const std::string& what, int code = 0) {
    BackendError error{BackendError::Kind::failed, errorDomain, code != 0 ? code : AVERROR_UNKNOWN, what, {}};
    if (code != 0) error.reason = ffmpegMessage(code);
    if (code == AVERROR(ENOENT) || code == AVERROR(ENOTDIR)) error.kind = BackendError::Kind::notFound;
    if (code == AVERROR(EACCES) || code == AVERROR(EPERM)) error.kind = BackendError::Kind::refused;
    return error;
}

// Recordings are for their owner only. FFmpeg creates files with the umask's mode, so the file is made
// 0600 first and FFmpeg then opens (and truncates) it, keeping that mode. A failure here is left for
// FFmpeg's own open to report; false when nothing could be opened at `path`.
bool createPrivateFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat info;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) ::fchmod(fd, 0600);
    ::close(fd);
    return true;
}

bool isFile(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Rewrites the fragmented file at `from` as an ordinary one with its index first at `to`. On failure
// `unreadable` tells whether it was `from` that could not be read (rather than `to` written).
bool remuxFaststart(const std::string& from, const std::string& to, BackendError& outError,
                    bool& unreadable) {
    unreadable = false;
    AVFormatContext* input = nullptr;
    AVFormatContext* output = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVDictionary* options = nullptr;
    int status = avformat_open_input(&input, from.c_str(), nullptr, nullptr);
    auto cleanUp = [&] {
        if (output) {
            if (output->pb) avio_closep(&output->pb);
            avformat_free_context(output);
        }
        if (input) avformat_close_input(&input);
        av_packet_free(&packet);
        av_dict_free(&options);
    };
    bool opened = false; // only a copy we opened is ours to remove
    auto failWith = [&](const char* what, int code) {
        outError = writerError(what, code);
        cleanUp();
        if (opened) std::remove(to.c_str());
        return false;
    };
    auto unreadableWith = [&](const char* what, int code) {
        unreadable = true;
        return failWith(what, code);
    };
    if (status < 0) return unreadableWith("Cannot reopen the recording", status);
    if ((status = avformat_find_stream_info(input, nullptr)) < 0 || input->nb_streams != 1) {
        return unreadableWith("Cannot read the recording", status);
    }
    if ((status = avformat_alloc_output_context2(&output, nullptr, "ipod", to.c_str())) < 0) {
        return failWith("Cannot create the final file", status);
    }
    AVStream* source = input->streams[0];
    AVStream* target = avformat_new_stream(output, nullptr);
    if (!target) return failWith("Cannot create the final file's track", AVERROR(ENOMEM));
    if ((status = avcodec_parameters_copy(target->codecpar, source->codecpar)) < 0) {
        return failWith("Cannot copy the track's parameters", status);
    }
    target->codecpar->codec_tag = 0;
    target->time_base = source->time_base;
    opened = createPrivateFile(to);
    if ((status = avio_open(&output->pb, to.c_str(), AVIO_FLAG_WRITE)) < 0) {
        return failWith("Cannot open the final file", status);
    }
    opened = true;
    av_dict_set(&options, "movflags", "+faststart", 0);
    if ((status = avformat_write_header(output, &options)) < 0)
        return failWith("Cannot write the final file", status);
    while ((status = av_read_frame(input, packet)) >= 0) {
        av_packet_rescale_ts(packet, source->time_base, target->time_base);
        packet->stream_index = 0;
        packet->pos = -1;
        status = av_interleaved_write_frame(output, packet);
        av_packet_unref(packet);
        if (status < 0) return failWith("Cannot write the final file", status);
    }
    if (status != AVERROR_EOF) return unreadableWith("Cannot read the recording", status);
    if ((status = av_write_trailer(output)) < 0) return failWith("Cannot finish the final file", status);
    cleanUp();
    return true;
}

} // namespace

struct FfmpegAacWriter::State {
    AVFormatContext* format = nullptr;
    AVCodecContext* encoder = nullptr;
    AVStream* stream = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    bool headerWritten = false;
    int sampleRate = 0;
    int frameSize = 1024;
    std::vector<float> pending;  // mono samples not yet in an encoder frame
    int64_t timelineSamples = 0; // samples placed on the timeline (encoded or pending)
    int64_t framePts = 0;
    int64_t samplesSinceFlush = 0;
    int64_t samplesWritten = 0;        // packet durations handed to the muxer
    int64_t wholeFragmentsEnd = 0;     // bytes on disk up to the end of the last fragment flushed whole
    int64_t wholeFragmentsSamples = 0; // and the samples those fragments hold
    int64_t cuts = 0;                  // fragments cut so far
    bool writeFailed = false;
    std::string path;
    dev_t device = 0; // of the file being written, to notice when it is removed or replaced
    ino_t inode = 0;

    ~State() { release(); }

    void release() {
        if (format) {
            if (format->pb) avio_closep(&format->pb);
            avformat_free_context(format);
            format = nullptr;
        }
        avcodec_free_context(&encoder);
        av_frame_free(&frame);
        av_packet_free(&packet);
    }

    int drainPackets() {
        int status;
        while ((status = avcodec_receive_packet(encoder, packet)) >= 0) {
            const int64_t duration = packet->duration;
            av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
            packet->stream_index = stream->index;
            status = av_write_frame(format, packet);
            av_packet_unref(packet);
            if (status < 0) return status;
            samplesSinceFlush += duration;
            samplesWritten += duration;
            if (double(samplesSinceFlush) >= fragmentSeconds * sampleRate) {
                // A fragment on disk is what survives a kill.
                if ((status = av_write_frame(format, nullptr)) < 0) return status;
                avio_flush(format->pb);
                // A full disk shows only here: the flush itself says nothing.
                if (format->pb->error < 0) return format->pb->error;
                if (!stillAtPath()) return AVERROR(ENOENT);
                samplesSinceFlush = 0;
                // With delay_moov the first cut writes the index alone; its samples reach the disk with the
                // second fragment. Until then the file holds nothing that plays.
                if (++cuts > 1) {
                    wholeFragmentsEnd = avio_tell(format->pb);
                    wholeFragmentsSamples = samplesWritten;
                }
            }
        }
        return status == AVERROR(EAGAIN) || status == AVERROR_EOF ? 0 : status;
    }

    // Whether the file written is still the one at its path: once its folder is removed the audio goes
    // to a file nobody can reach, and the user should hear of it now rather than at the end.
    bool stillAtPath() const {
        struct stat info;
        return ::stat(path.c_str(), &info) == 0 && info.st_dev == device && info.st_ino == inode;
    }

    // After a failed write, once the file is closed: a disk that filled in the middle of a fragment leaves
    // its beginning behind (a fragment header without its samples), which players refuse as a whole file.
    // Cut back to the last whole fragment; without one, no part of the file plays and it goes.
    void cutToWholeFragments() const {
        if (!writeFailed || !stillAtPath()) return;
        if (wholeFragmentsEnd > 0) {
            [[maybe_unused]] const int cut = ::truncate(path.c_str(), off_t(wholeFragmentsEnd));
        } else {
            std::remove(path.c_str());
        }
    }

    int encodeFrames(bool final) {
        int status = 0;
        while (int64_t(pending.size()) >= frameSize || (final && !pending.empty())) {
            const int count = std::min<int>(frameSize, int(pending.size()));
            if ((status = av_frame_make_writable(frame)) < 0) return status;
            frame->nb_samples = count;
            std::memcpy(frame->data[0], pending.data(), size_t(count) * sizeof(float));
            frame->pts = framePts;
            framePts += count;
            pending.erase(pending.begin(), pending.begin() + count);
            if ((status = avcodec_send_frame(encoder, frame)) < 0) return status;
            if ((status = drainPackets()) < 0) return status;
        }
        if (final) {
            if ((status = avcodec_send_frame(encoder, nullptr)) < 0) return status;
            if ((status = drainPackets()) < 0) return status;
        }
        return 0;
    }
};

AacFileWriterFactory ffmpegAacFiles(std::string coder) {
    return [coder = std::move(coder)](const std::string& path) -> std::unique_ptr<AacFileWriter> {
        return std::make_unique<FfmpegAacWriter>(path, coder);
    };
}

FfmpegAacWriter::FfmpegAacWriter(std::string path, std::string coder)
    : state(std::make_unique<State>()), path(std::move(path)), coder(std::move(coder)) {
    // FFmpeg's own chatter would land on our stderr between the component's lines.
    static const bool quiet = (av_log_set_level(AV_LOG_ERROR), true);
    (void)quiet;
}

FfmpegAacWriter::~FfmpegAacWriter() {
    cancel();
}

bool FfmpegAacWriter::supportsRate(double rate) const {
    return isAacSampleRate(rate);
}

BackendStatus FfmpegAacWriter::open(const AacFileSettings& settings) {
    auto& s = *state;
    s.sampleRate = int(settings.sampleRate);
    const int64_t bitRate = settings.bitRate;

    auto failWith = [&](const char* what, int code) -> BackendStatus {
        s.release();
        return writerError(what, code);
    };
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return failWith("No AAC encoder available", 0);
    int status = avformat_alloc_output_context2(&s.format, nullptr, "mp4", path.c_str());
    if (status < 0) return failWith("Cannot create the file", status);
    s.encoder = avcodec_alloc_context3(codec);
    s.frame = av_frame_alloc();
    s.packet = av_packet_alloc();
    if (!s.encoder || !s.frame || !s.packet) return failWith("Out of memory", AVERROR(ENOMEM));

    const AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    s.encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    s.encoder->sample_rate = s.sampleRate;
    av_channel_layout_copy(&s.encoder->ch_layout, &mono);
    s.encoder->bit_rate = bitRate;
    s.encoder->profile = FF_PROFILE_AAC_LOW;
    s.encoder->time_base = AVRational{1, s.sampleRate};
    if (s.format->oformat->flags & AVFMT_GLOBALHEADER) s.encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* codecOptions = nullptr;
    av_dict_set(&codecOptions, "aac_coder", coder.c_str(), 0);
    status = avcodec_open2(s.encoder, codec, &codecOptions);
    av_dict_free(&codecOptions);
    if (status < 0) return failWith("Cannot open the AAC encoder", status);
    s.frameSize = s.encoder->frame_size > 0 ? s.encoder->frame_size : 1024;

    s.frame->format = AV_SAMPLE_FMT_FLTP;
    s.frame->sample_rate = s.sampleRate;
    av_channel_layout_copy(&s.frame->ch_layout, &mono);
    s.frame->nb_samples = s.frameSize;
    if ((status = av_frame_get_buffer(s.frame, 0)) < 0) return failWith("Out of memory", status);

    s.stream = avformat_new_stream(s.format, nullptr);
    if (!s.stream) return failWith("Cannot create the audio track", AVERROR(ENOMEM));
    s.stream->time_base = AVRational{1, s.sampleRate};
    if ((status = avcodec_parameters_from_context(s.stream->codecpar, s.encoder)) < 0) {
        return failWith("Cannot describe the audio track", status);
    }
    createPrivateFile(path);
    if ((status = avio_open(&s.format->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) {
        return failWith("Cannot open the file", status);
    }
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return failWith("Cannot open the file", AVERROR(errno));
    s.path = path;
    s.device = info.st_dev;
    s.inode = info.st_ino;
    AVDictionary* muxerOptions = nullptr;
    // Fragments are cut by us (frag_custom); delay_moov waits for the first packet so the priming
    // samples get an edit list.
    av_dict_set(&muxerOptions, "movflags", "+frag_custom+empty_moov+delay_moov+default_base_moof", 0);
    status = avformat_write_header(s.format, &muxerOptions);
    av_dict_free(&muxerOptions);
    if (status < 0) return failWith("Cannot write the file header", status);
    s.headerWritten = true;
    return {};
}

BackendStatus FfmpegAacWriter::write(const float* samples, int64_t frames, int64_t start) {
    auto& s = *state;
    if (!s.encoder) return writerError("The writer is not open");

    // A gap becomes silence, an overlap is skipped.
    int64_t skip = 0;
    if (start > s.timelineSamples) {
        s.pending.resize(s.pending.size() + size_t(start - s.timelineSamples), 0.0f);
        s.timelineSamples = start;
    } else {
        skip = std::min(frames, s.timelineSamples - start);
    }
    if (frames > skip) s.pending.insert(s.pending.end(), samples + skip, samples + frames);
    s.timelineSamples += frames - skip;
    // Frames are encoded a few at a time: the encoder's tables are then still in the cache for the next
    // frame, which costs noticeably less than one frame per 20 ms buffer. What a kill loses grows by
    // this much, well inside the fragment's half second.
    if (int64_t(s.pending.size()) < framesPerBatch * s.frameSize) return {};
    if (const int status = s.encodeFrames(false); status < 0) {
        s.writeFailed = true;
        return writerError("Cannot encode or write audio", status);
    }
    return {};
}

BackendStatus FfmpegAacWriter::finish() {
    auto& s = *state;
    if (!s.encoder) return writerError("The writer is not open");
    int status = s.encodeFrames(true);
    if (status >= 0) status = av_write_trailer(s.format);
    s.headerWritten = false;
    s.release();
    if (status < 0) {
        s.writeFailed = true;
        s.cutToWholeFragments();
        return writerError("Cannot finish the file", status);
    }
    const std::string rewritten = path + ".faststart.m4a";
    BackendError rewriteError;
    bool unreadable = false;
    bool rewrote = remuxFaststart(path, rewritten, rewriteError, unreadable);
    if (rewrote && std::rename(rewritten.c_str(), path.c_str()) != 0) {
        rewriteError = writerError("Cannot replace the recording with its final form", AVERROR(errno));
        std::remove(rewritten.c_str());
        rewrote = false;
    }
    if (rewrote) return {};
    // The fragmented file is complete and plays; when the copy cannot be written (no room for it) it is
    // the recording. A file that is gone or cannot be read is a failure.
    if (unreadable || !isFile(path)) return rewriteError;
    printErr("[FfmpegAacWriter] Keeping " + path +
             " in its fragmented form, which plays: " + describe(rewriteError));
    return {};
}

std::optional<int64_t> FfmpegAacWriter::framesKept() const {
    if (!state->writeFailed) return std::nullopt;
    return state->wholeFragmentsSamples;
}

// The fragments written so far stay a playable file.
void FfmpegAacWriter::cancel() {
    auto& s = *state;
    if (s.headerWritten) {
        av_write_trailer(s.format);
        s.headerWritten = false;
    }
    s.release();
    s.cutToWholeFragments();
}

} // namespace vopra

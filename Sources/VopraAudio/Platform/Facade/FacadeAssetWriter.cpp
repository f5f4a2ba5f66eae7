#include "Platform/Facade/FacadeAssetWriter.h"

#include <cmath>

namespace vopra {

namespace {

// Accepts an integer or a floating-point entry, so 48000 and 48000.0 read alike; an absent key and
// a value of another type both give nullopt.
std::optional<double> number(const AudioSettings& settings, const char* key) {
    auto found = settings.find(key);
    if (found == settings.end()) return std::nullopt;
    if (auto* i = std::get_if<int64_t>(&found->second)) return double(*i);
    if (auto* d = std::get_if<double>(&found->second)) return *d;
    return std::nullopt;
}

} // namespace

FacadeAssetWriter::FacadeAssetWriter(std::string outputURL, std::string fileType,
                                     std::unique_ptr<AacFileWriter> file)
    : AVAssetWriter(std::move(outputURL), std::move(fileType)), file(std::move(file)) {}

FacadeAssetWriter::~FacadeAssetWriter() {
    file->cancel();
}

PlatformError FacadeAssetWriter::errorObject(const BackendError& error) {
    PlatformError object{error.domain, error.code, describe(error), {}};
    if (!error.reason.empty()) object.userInfo[AVErrorFailureReasonKey] = error.reason;
    return object;
}

std::string FacadeAssetWriter::filePath(const std::string& outputURL, const std::string& fileType) {
    if (fileType != AVFileTypeAppleM4A) {
        throw PlatformErrorException(
            PlatformError{"AVFoundationErrorDomain", -11828, "Cannot Open: unsupported file type", {}});
    }
    std::string path = outputURL.rfind("file://", 0) == 0 ? outputURL.substr(7) : outputURL;
    if (path.empty() || path.back() == '/') {
        throw PlatformErrorException(
            PlatformError{"AVFoundationErrorDomain", -11800, "Cannot Open: not a file location", {}});
    }
    return path;
}

bool FacadeAssetWriter::settingsSupported(const AudioSettings& settings) const {
    const auto format = number(settings, AVFormatIDKey);
    const auto rate = number(settings, AVSampleRateKey);
    const auto channels = number(settings, AVNumberOfChannelsKey);
    const auto bitRate = number(settings, AVEncoderBitRateKey);
    return format && *format == double(kAudioFormatMPEG4AAC) && rate && file->supportsRate(*rate) &&
           channels && *channels == 1 && (!bitRate || (*bitRate >= 8000 && *bitRate <= 320000));
}

bool FacadeAssetWriter::openFile(const AudioSettings& settings, PlatformError& outError) {
    // The rate entry must be present and numeric, which settingsSupported() establishes; the bit
    // rate falls back to 64000.
    sampleRate = *number(settings, AVSampleRateKey);
    const auto bitRate = int64_t(number(settings, AVEncoderBitRateKey).value_or(64000));
    const auto opened = file->open(AacFileSettings{uint32_t(sampleRate), bitRate});
    if (!opened) outError = errorObject(opened.error());
    return opened.ok();
}

bool FacadeAssetWriter::append(const CMSampleBuffer& sampleBuffer, CMTime sessionStart,
                               PlatformError& outError) {
    const auto& description = sampleBuffer.format->streamDescription;
    if (description.mSampleRate != sampleRate) {
        outError =
            PlatformError{"AVAssetWriter", -50, "Sample buffer rate differs from the encoder's rate", {}};
        return false;
    }
    const uint32_t channels = std::max<uint32_t>(description.mChannelsPerFrame, 1);
    const auto* samples = reinterpret_cast<const float*>(sampleBuffer.data->bytes.data());
    const int64_t frames = sampleBuffer.numSamples;
    if (channels > 1) {
        mono.resize(size_t(frames));
        for (int64_t f = 0; f < frames; ++f) {
            float sum = 0;
            for (uint32_t c = 0; c < channels; ++c)
                sum += samples[size_t(f) * channels + c];
            mono[size_t(f)] = sum / float(channels);
        }
        samples = mono.data();
    }
    // The buffer's place on the file's timeline, from its presentation time.
    const auto& pts = sampleBuffer.presentationTimeStamp;
    const long double seconds =
        (long double)pts.value / pts.timescale -
        (sessionStart.timescale > 0 ? (long double)sessionStart.value / sessionStart.timescale : 0);
    const auto start = int64_t(std::llround(seconds * sampleRate));
    const auto written = file->write(samples, frames, start);
    if (!written) outError = errorObject(written.error());
    return written.ok();
}

bool FacadeAssetWriter::finish(PlatformError& outError) {
    const auto finished = file->finish();
    if (!finished) outError = errorObject(finished.error());
    return finished.ok();
}

void FacadeAssetWriter::cancel() {
    file->cancel();
}

} // namespace vopra

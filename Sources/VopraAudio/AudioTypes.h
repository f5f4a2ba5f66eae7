#pragma once
// The value types every part of the library speaks in, with the JSON forms the host protocol carries.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vopra {

struct AudioFormat {
    double sampleRate = 16000.0;
    int64_t channels = 1;
    int64_t bitsPerSample = 32;

    int64_t bytesPerSample() const { return bitsPerSample / 8; }

    static const AudioFormat standard;
    static const AudioFormat highQuality;

    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

struct AudioBuffer {
    std::vector<float> samples; // interleaved when channels > 1
    AudioFormat format;
    double timestamp = 0.0; // seconds, on the capture source's clock

    double duration() const { return double(samples.size()) / format.sampleRate; }
    bool isEmpty() const { return samples.empty(); }
};

enum class AudioSourceType { microphone, systemAudio };

std::string_view rawValue(AudioSourceType source);
std::optional<AudioSourceType> audioSourceTypeFromRaw(std::string_view raw);

struct AudioDevice {
    std::string id;
    std::string name;
    bool isDefault = false;
    bool isInput = false;

    friend bool operator==(const AudioDevice&, const AudioDevice&) = default;
};

struct VoiceActivityResult {
    bool isSpeech = false;
    float probability = 0.0f;
    double timestamp = 0.0; // seconds since 1970-01-01 UTC

    friend bool operator==(const VoiceActivityResult&, const VoiceActivityResult&) = default;
};

enum class AudioPermissionStatus { notDetermined, granted, denied, restricted };

std::string_view rawValue(AudioPermissionStatus status);
std::optional<AudioPermissionStatus> audioPermissionStatusFromRaw(std::string_view raw);

// The library's error: a case and, for three cases, a message appended to a fixed prefix.
class AudioError : public std::exception {
public:
    enum class Kind {
        engineStartFailed,
        captureError,
        processingError,
        permissionDenied,
        deviceNotFound,
        deviceUnavailable,
        formatNotSupported,
        systemAudioNotAvailable,
        screenCaptureNotAvailable,
    };

    static AudioError engineStartFailed(std::string message) {
        return {Kind::engineStartFailed, std::move(message)};
    }
    static AudioError captureError(std::string message) { return {Kind::captureError, std::move(message)}; }
    static AudioError processingError(std::string message) {
        return {Kind::processingError, std::move(message)};
    }
    static AudioError permissionDenied() { return {Kind::permissionDenied, {}}; }
    static AudioError deviceNotFound() { return {Kind::deviceNotFound, {}}; }
    static AudioError deviceUnavailable() { return {Kind::deviceUnavailable, {}}; }
    static AudioError formatNotSupported() { return {Kind::formatNotSupported, {}}; }
    static AudioError systemAudioNotAvailable() { return {Kind::systemAudioNotAvailable, {}}; }
    static AudioError screenCaptureNotAvailable() { return {Kind::screenCaptureNotAvailable, {}}; }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    const std::string& errorDescription() const { return description; }
    const char* what() const noexcept override { return description.c_str(); }

    friend bool operator==(const AudioError& a, const AudioError& b) {
        return a.kind_ == b.kind_ && a.message_ == b.message_;
    }

private:
    AudioError(Kind kind, std::string message);
    Kind kind_;
    std::string message_;
    std::string description;
};

// What ended an operation, in words: an error's own description, else "unknown error".
std::string describeFailure(const std::exception_ptr& failure);
// The library's error for a failure: itself when it is one, else a capture error with its description.
AudioError toAudioError(const std::exception_ptr& failure);

// A tagged union of everything the library can report.
struct AudioEvent {
    struct Started {
        AudioSourceType source;
    };
    struct Stopped {
        AudioSourceType source;
    };
    struct LevelMeter {
        float rms;
        float peak;
    };
    std::variant<Started, Stopped, AudioBuffer, AudioError, AudioDevice, VoiceActivityResult, LevelMeter>
        value;
};

#ifndef VOPRA_AUDIO_VERSION
#error "VOPRA_AUDIO_VERSION comes from the build: the project version in CMakeLists.txt"
#endif

namespace VopraAudio {
inline constexpr std::string_view version = VOPRA_AUDIO_VERSION;
inline constexpr bool isSystemAudioAvailable = true;
inline constexpr std::string_view minimumMacOSVersion = "14.0";
} // namespace VopraAudio

// JSON forms. Reading is strict: a missing key or a value of another JSON type throws
// nlohmann::json::exception naming the key.
void to_json(nlohmann::json& j, const AudioFormat& format);
void from_json(const nlohmann::json& j, AudioFormat& format);
void to_json(nlohmann::json& j, const AudioDevice& device);
void from_json(const nlohmann::json& j, AudioDevice& device);
void to_json(nlohmann::json& j, const VoiceActivityResult& result);
void from_json(const nlohmann::json& j, VoiceActivityResult& result);
void to_json(nlohmann::json& j, AudioSourceType source);
void from_json(const nlohmann::json& j, AudioSourceType& source);
void to_json(nlohmann::json& j, AudioPermissionStatus status);
void from_json(const nlohmann::json& j, AudioPermissionStatus& status);

// A 32-bit float as the double its shortest decimal text reads back as (0.1f -> 0.1, not
// 0.10000000149011612), so that float fields print in their 32-bit form.
double widenShortest(float value);

// Strict field readers shared by every decoder; errors name the key.
namespace json_read {
const nlohmann::json& require(const nlohmann::json& object, const char* key);
bool boolean(const nlohmann::json& object, const char* key);
double number(const nlohmann::json& object, const char* key);
int64_t integer(const nlohmann::json& object, const char* key);
std::string string(const nlohmann::json& object, const char* key);
} // namespace json_read

} // namespace vopra

#include "AudioTypes.h"

#include <charconv>
#include <cstdlib>

namespace vopra {

// The initialisers follow the field order sampleRate, channels, bitsPerSample, so both presets are
// mono with 32 / 8 = 4 bytes per sample.
const AudioFormat AudioFormat::standard{16000.0, 1, 32};
const AudioFormat AudioFormat::highQuality{48000.0, 1, 32};

std::string_view rawValue(AudioSourceType source) {
    switch (source) {
    case AudioSourceType::microphone:
        return "microphone";
    case AudioSourceType::systemAudio:
        return "systemAudio";
    }
    return "";
}

// The match is exact and case-sensitive, so "Microphone" gives nullopt. These strings must stay
// equal to those in rawValue, or a written value would not read back.
std::optional<AudioSourceType> audioSourceTypeFromRaw(std::string_view raw) {
    if (raw == "microphone") return AudioSourceType::microphone;
    if (raw == "systemAudio") return AudioSourceType::systemAudio;
    return std::nullopt;
}

std::string_view rawValue(AudioPermissionStatus status) {
    switch (status) {
    case AudioPermissionStatus::notDetermined:
        return "notDetermined";
    case AudioPermissionStatus::granted:
        return "granted";
    case AudioPermissionStatus::denied:
        return "denied";
    case AudioPermissionStatus::restricted:
        return "restricted";
    }
    return "";
}

std::optional<AudioPermissionStatus> audioPermissionStatusFromRaw(std::string_view raw) {
    // The spelling comes from rawValue, so it exists once. A new status must be added to this list
    // too, or it would be written but rejected on reading.
    for (auto status : {AudioPermissionStatus::notDetermined, AudioPermissionStatus::granted,
                        AudioPermissionStatus::denied, AudioPermissionStatus::restricted}) {
        if (raw == rawValue(status)) return status;
    }
    return std::nullopt;
}

static std::string describe(AudioError::Kind kind, const std::string& message) {
    using Kind = AudioError::Kind;
    switch (kind) {
    case Kind::engineStartFailed:
        return "Failed to start audio engine: " + message;
    case Kind::captureError:
        return "Audio capture error: " + message;
    case Kind::processingError:
        return "Audio processing error: " + message;
    case Kind::permissionDenied:
        return "Microphone or screen recording permission was denied";
    case Kind::deviceNotFound:
        return "Audio device not found";
    case Kind::deviceUnavailable:
        return "Audio device is unavailable";
    case Kind::formatNotSupported:
        return "Audio format is not supported";
    case Kind::systemAudioNotAvailable:
        return "System audio capture is not available";
    case Kind::screenCaptureNotAvailable:
        return "Screen capture is not available on this system";
    }
    return {};
}

// Members are initialised in declaration order, so description is built last and from message_,
// because the parameter has been moved from by then.
AudioError::AudioError(Kind kind, std::string message)
    : kind_(kind), message_(std::move(message)), description(describe(kind_, message_)) {}

double widenShortest(float value) {
    char text[32];
    // to_chars writes the shortest digits that identify this float but no terminator, so one byte
    // is held back for the '\0' that strtod needs.
    auto result = std::to_chars(text, text + sizeof(text) - 1, value);
    *result.ptr = '\0';
    return std::strtod(text, nullptr);
}

namespace json_read {

using nlohmann::json;

static json::type_error wrongType(const char* key, const char* expected, const json& value) {
    return json::type_error::create(
        302, std::string("value of \"") + key + "\" must be " + expected + ", but is " + value.type_name(),
        &value);
}

const json& require(const json& object, const char* key) {
    if (!object.is_object())
        throw json::type_error::create(
            302, "expected an object, but found " + std::string(object.type_name()), &object);
    auto it = object.find(key);
    if (it == object.end())
        throw json::out_of_range::create(403, std::string("key \"") + key + "\" not found", &object);
    return *it;
}

bool boolean(const json& object, const char* key) {
    const auto& value = require(object, key);
    if (!value.is_boolean()) throw wrongType(key, "a boolean", value);
    return value.get<bool>();
}

double number(const json& object, const char* key) {
    const auto& value = require(object, key);
    // Integers pass as well, so 16000 reads as 16000.0.
    if (!value.is_number()) throw wrongType(key, "a number", value);
    return value.get<double>();
}

int64_t integer(const json& object, const char* key) {
    const auto& value = require(object, key);
    if (!value.is_number_integer()) throw wrongType(key, "an integer", value);
    if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(INT64_MAX))
        throw wrongType(key, "a 64-bit integer", value);
    return value.get<int64_t>();
}

std::string string(const json& object, const char* key) {
    const auto& value = require(object, key);
    if (!value.is_string()) throw wrongType(key, "a string", value);
    return value.get<std::string>();
}

} // namespace json_read

void to_json(nlohmann::json& j, const AudioFormat& format) {
    j = nlohmann::json::object();
    j["sampleRate"] = format.sampleRate;
    j["channels"] = format.channels;
    j["bitsPerSample"] = format.bitsPerSample;
}

void from_json(const nlohmann::json& j, AudioFormat& format) {
    // The fields are read left to right into a temporary, so a bad key throws before format is
    // touched.
    format = AudioFormat{json_read::number(j, "sampleRate"), json_read::integer(j, "channels"),
                         json_read::integer(j, "bitsPerSample")};
}

void to_json(nlohmann::json& j, const AudioDevice& device) {
    j = nlohmann::json::object();
    j["id"] = device.id;
    j["name"] = device.name;
    j["isDefault"] = device.isDefault;
    j["isInput"] = device.isInput;
}

void from_json(const nlohmann::json& j, AudioDevice& device) {
    device = AudioDevice{json_read::string(j, "id"), json_read::string(j, "name"),
                         json_read::boolean(j, "isDefault"), json_read::boolean(j, "isInput")};
}

void to_json(nlohmann::json& j, const VoiceActivityResult& result) {
    j = nlohmann::json::object();
    j["isSpeech"] = result.isSpeech;
    // Without the widening, 0.9f would be written as 0.8999999761581421.
    j["probability"] = widenShortest(result.probability);
    j["timestamp"] = result.timestamp;
}

void from_json(const nlohmann::json& j, VoiceActivityResult& result) {
    result =
        VoiceActivityResult{json_read::boolean(j, "isSpeech"), float(json_read::number(j, "probability")),
                            json_read::number(j, "timestamp")};
}

void to_json(nlohmann::json& j, AudioSourceType source) {
    j = std::string(rawValue(source));
}

void from_json(const nlohmann::json& j, AudioSourceType& source) {
    if (!j.is_string()) throw nlohmann::json::type_error::create(302, "source must be a string", &j);
    auto parsed = audioSourceTypeFromRaw(j.get_ref<const std::string&>());
    if (!parsed)
        throw nlohmann::json::other_error::create(501, "not a source: \"" + j.get<std::string>() + "\"", &j);
    source = *parsed;
}

void to_json(nlohmann::json& j, AudioPermissionStatus status) {
    j = std::string(rawValue(status));
}

void from_json(const nlohmann::json& j, AudioPermissionStatus& status) {
    if (!j.is_string()) throw nlohmann::json::type_error::create(302, "status must be a string", &j);
    auto parsed = audioPermissionStatusFromRaw(j.get_ref<const std::string&>());
    if (!parsed)
        throw nlohmann::json::other_error::create(
            501, "not a permission status: \"" + j.get<std::string>() + "\"", &j);
    status = *parsed;
}

std::string describeFailure(const std::exception_ptr& failure) {
    try {
        // Rethrowing gives access to the type behind the pointer. failure must not be null, since
        // rethrowing a null pointer is undefined.
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what(); // an AudioError's is its description
    } catch (...) {
        return "unknown error";
    }
}

AudioError toAudioError(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const AudioError& error) {
        return error;
    } catch (...) {
        // Other failures lose their type but keep their words: a std::runtime_error with "disk
        // full" becomes "Audio capture error: disk full".
        return AudioError::captureError(describeFailure(failure));
    }
}

} // namespace vopra

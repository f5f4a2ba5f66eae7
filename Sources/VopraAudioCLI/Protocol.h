#pragma once
// The wire format: requests in, messages out, one JSON object per line. Framing and value rules live here
// and nowhere else; the dispatcher knows command names, the handlers know typed records.

#include "AudioTypes.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vopra::cli {

// A generic JSON value with the keys kept in the order they were added (records write theirs in
// declaration order).
using JsonValue = nlohmann::ordered_json;

enum class Command {
    start,
    stop,
    checkPermissions,
    requestPermissions,
    requestMicrophonePermission,
    requestSystemAudioPermission,
    listDevices,
    setConfig,
    getStatus,
    ping,
    startMicMonitor,
    stopMicMonitor,
    getMicStatus,
    getFrontmostApp,
    startAudioSessionMonitor,
    stopAudioSessionMonitor,
    getActiveRecordings,
    checkBrowserMeetingTab,
    checkAccessibilityPermission,
    requestAccessibilityPermission,
};
inline constexpr size_t commandCount = 20;

std::string_view rawValue(Command command);
std::optional<Command> commandFromRaw(std::string_view raw);

enum class MessageType { response, event, error };
std::string_view rawValue(MessageType type);

// Every key optional; absent or null leaves the current setting alone.
struct SessionConfig {
    std::optional<bool> enableMicrophone;
    std::optional<bool> enableSystemAudio;
    std::optional<bool> enableAGC;
    std::optional<bool> enableVAD;
    std::optional<bool> enableAEC;
    std::optional<double> sampleRate;
    std::optional<bool> enableAACRecording;

    friend bool operator==(const SessionConfig&, const SessionConfig&) = default;
};

struct IncomingMessage {
    std::string id;
    Command command;
    std::optional<SessionConfig> config;

    friend bool operator==(const IncomingMessage&, const IncomingMessage&) = default;
};

// Decodes one input line. A failure carries a human-readable description. A request that was read but
// whose config holds a value the session cannot take (a sample rate out of range) keeps its id, so the
// host learns which of its requests was refused.
struct DecodeFailure {
    std::string description;
    std::optional<std::string> requestId;
};
std::variant<IncomingMessage, DecodeFailure> decodeIncomingMessage(std::string_view line);

struct OutgoingMessage {
    std::string id;
    MessageType type;
    JsonValue payload;
};

// Thrown when a value cannot be written (a non-finite number).
struct EncodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Compact JSON with every solidus escaped, shortest round-trip numbers and integral values without a
// fraction. Throws EncodingError for NaN or infinity.
std::string encodeJson(const JsonValue& value);
std::string encode(const OutgoingMessage& message);

// The error reply to a line that failed to decode: "unknown" with the parser's words, or the request's
// own id when only a config value was refused.
OutgoingMessage rejection(const DecodeFailure& failure);

// The record-to-payload step: a record holding a non-finite number becomes null.
JsonValue convertRecord(JsonValue record);

// The ready line, assembled as text with a fixed key order. System audio is offered unless no sound
// server answered at start.
std::string readyLine(bool systemAudioAvailable = VopraAudio::isSystemAudioAvailable);

// Input framing helpers.
std::string replaceInvalidUTF8(std::string_view bytes);

// Identifiers and encodings the messages use.
std::string makeUUID(); // 36 characters, upper-case hex
std::string base64Encode(std::span<const uint8_t> bytes);
std::string sessionIdentifier(int64_t unixSeconds); // 2025-03-07T14-05-09Z

// Result and event records, each a plain struct with its JSON form (keys in declaration order).
struct SuccessResult {};
struct StopSessionResponse {
    std::map<std::string, std::string> outputURLs; // "mic" / "sys" -> absolute path
};
struct PermissionsResult {
    AudioPermissionStatus microphone;
    AudioPermissionStatus systemAudio;
};
struct StatusResult {
    bool isActive;
    bool microphoneEnabled;
    bool systemAudioEnabled;
    bool agcEnabled;
    bool vadEnabled;
};
struct PingResponse {};
struct MicStatusResult {
    bool isMonitoring;
    bool isInUse;
};
struct FrontmostAppResult {
    std::optional<std::string> appName;
    std::optional<std::string> bundleIdentifier;
};
struct AudioSessionEvent {
    int64_t sessionId;
    int64_t pid;
    std::string bundleIdentifier;
    std::string appName;
    bool isActive;
    bool isPlaying;
    bool isRecording;
    double timestamp;
};
struct ActiveRecordingsResult {
    std::vector<AudioSessionEvent> recordings;
};
struct BrowserMeetingTabResult {
    bool found;
    std::optional<std::string> url;
    std::optional<std::string> title;
    std::optional<std::string> browser;
    bool permissionGranted;
};
struct AudioBufferEvent {
    AudioSourceType source;
    double timestamp;
    int64_t sampleCount;
    float rms;
    float peak;
    std::string data;
};
struct LevelEvent {
    float rms;
    float peak;
    AudioSourceType source;
};
struct VADEvent {
    bool isSpeech;
    float probability;
    double timestamp;
};
struct RecordedEvent {
    std::string sessionId;
    std::map<std::string, std::string> outputURLs;
};
struct MicStateEvent {
    bool isInUse;
    double timestamp;
};
struct MessageData {
    std::string message;
};

// A request as the host writes it (absent settings left out); decoding the encoded form gives it back.
JsonValue toJson(const SessionConfig&);
JsonValue toJson(const IncomingMessage&);

JsonValue toJson(const SuccessResult&);
JsonValue toJson(const StopSessionResponse&);
JsonValue toJson(const PermissionsResult&);
JsonValue toJson(const AudioDevice&);
JsonValue toJson(const std::vector<AudioDevice>&);
JsonValue toJson(const StatusResult&);
JsonValue toJson(const PingResponse&);
JsonValue toJson(const MicStatusResult&);
JsonValue toJson(const FrontmostAppResult&);
JsonValue toJson(const AudioSessionEvent&);
JsonValue toJson(const ActiveRecordingsResult&);
JsonValue toJson(const BrowserMeetingTabResult&);
JsonValue toJson(const AudioBufferEvent&);
JsonValue toJson(const LevelEvent&);
JsonValue toJson(const VADEvent&);
JsonValue toJson(const RecordedEvent&);
JsonValue toJson(const MicStateEvent&);
JsonValue toJson(const MessageData&);

} // namespace vopra::cli

#include "Protocol.h"

#include "Platform/Facade/AudioHardware.h"
#include "Utf8.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>

namespace vopra::cli {

namespace {
// Indexed by the numeric value of Command, so the order must match the enum exactly: a swap would
// compile and route requests to the wrong command. A missing entry would also compile and leave an
// empty name at the end.
constexpr std::array<std::string_view, commandCount> commandNames = {
    "start",
    "stop",
    "checkPermissions",
    "requestPermissions",
    "requestMicrophonePermission",
    "requestSystemAudioPermission",
    "listDevices",
    "setConfig",
    "getStatus",
    "ping",
    "startMicMonitor",
    "stopMicMonitor",
    "getMicStatus",
    "getFrontmostApp",
    "startAudioSessionMonitor",
    "stopAudioSessionMonitor",
    "getActiveRecordings",
    "checkBrowserMeetingTab",
    "checkAccessibilityPermission",
    "requestAccessibilityPermission",
};

// Both bounds are accepted values. The error text in decodeSessionConfig spells the same two
// numbers out, so change them together.
constexpr double minSampleRateHz = 8000;
constexpr double maxSampleRateHz = 192000;

// nlohmann prefixes its messages with "[json.exception.<kind>.<n>] "; the host does not need that part.
std::string describe(const nlohmann::json::exception& error) {
    // The view points into the exception's own text, so nothing is copied until the return. For
    // "[json.exception.type_error.302] type must be string" the search finds the first "] " and
    // leaves "type must be string"; text without the prefix passes through whole.
    std::string_view text = error.what();
    if (text.starts_with("[json.exception.")) {
        auto end = text.find("] ");
        if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

// A parse error quotes the text read so far and an unknown command its name, which may be megabytes
// of the line; the reply keeps the start, cut on a character boundary.
std::string shortened(std::string text) {
    constexpr size_t maxDescriptionBytes = 300;
    if (text.size() <= maxDescriptionBytes) return text;
    size_t cut = maxDescriptionBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    text.resize(cut);
    return text + "\u2026";
}

// Absent and null both give nullopt, so the host can send null for a setting it does not want to
// change. Any other value goes to json_read, which does the type handling.
std::optional<bool> optionalBool(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return json_read::boolean(object, key);
}

std::optional<double> optionalNumber(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return json_read::number(object, key);
}

SessionConfig decodeSessionConfig(const nlohmann::json& object) {
    if (!object.is_object())
        throw nlohmann::json::type_error::create(
            302, std::string("value of \"config\" must be an object, but is ") + object.type_name(), &object);
    SessionConfig config;
    config.enableMicrophone = optionalBool(object, "enableMicrophone");
    config.enableSystemAudio = optionalBool(object, "enableSystemAudio");
    config.enableAGC = optionalBool(object, "enableAGC");
    config.enableVAD = optionalBool(object, "enableVAD");
    config.enableAEC = optionalBool(object, "enableAEC");
    config.sampleRate = optionalNumber(object, "sampleRate");
    config.enableAACRecording = optionalBool(object, "enableAACRecording");
    return config;
}

void appendEscapedCharacters(std::string& out, std::string_view text, bool knownValid) {
    static constexpr char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '/':
            out += "\\/";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
            } else if (c >= 0x80 && !knownValid) {
                // Text from outside may be ill-formed UTF-8 (a parse error quotes the lexer's token, which
                // ends inside a character), and the host reads every line as UTF-8.
                appendEscapedCharacters(out, replaceInvalidUTF8(text.substr(i)), true);
                return;
            } else {
                out.push_back(char(c));
            }
        }
    }
}

// Used for object keys as well as string values, so both get the same escaping and UTF-8 repair.
void appendEscaped(std::string& out, std::string_view text) {
    out.push_back('"');
    appendEscapedCharacters(out, text, false);
    out.push_back('"');
}

void appendNumber(std::string& out, double value) {
    if (!std::isfinite(value))
        throw EncodingError("Unable to encode non-finite number " + std::to_string(value));
    char text[40];
    // Integral values print as integers; 2^53 keeps every such double exact in int64.
    if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
        auto result = std::to_chars(text, text + sizeof(text), int64_t(value));
        out.append(text, result.ptr);
        return;
    }
    auto result = std::to_chars(text, text + sizeof(text), value);
    out.append(text, result.ptr);
}

// Rates outside what capture, the converters and the recorder handle made "start" hang in the converter
// (1e9) or record nothing (0, 1.5). Only the commands that apply a config refuse them.
std::optional<std::string> refusedSampleRate(const SessionConfig& config) {
    if (!config.sampleRate ||
        (*config.sampleRate >= minSampleRateHz && *config.sampleRate <= maxSampleRateHz))
        return std::nullopt;
    std::string text = "Invalid config: \"sampleRate\" must be from 8000 to 192000 Hz, but is ";
    appendNumber(text, *config.sampleRate); // finite: the parser refuses what a double cannot hold
    return text;
}

void appendValue(std::string& out, const JsonValue& value) {
    switch (value.type()) {
    case JsonValue::value_t::null:
        out += "null";
        break;
    case JsonValue::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        break;
    case JsonValue::value_t::number_integer:
        out += std::to_string(value.get<int64_t>());
        break;
    case JsonValue::value_t::number_unsigned:
        out += std::to_string(value.get<uint64_t>());
        break;
    case JsonValue::value_t::number_float:
        appendNumber(out, value.get<double>());
        break;
    case JsonValue::value_t::string:
        appendEscaped(out, value.get_ref<const std::string&>());
        break;
    case JsonValue::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& element : value) {
            if (!first) out.push_back(',');
            first = false;
            appendValue(out, element);
        }
        out.push_back(']');
        break;
    }
    case JsonValue::value_t::object: {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, element] : value.items()) {
            if (!first) out.push_back(',');
            first = false;
            appendEscaped(out, key);
            out.push_back(':');
            appendValue(out, element);
        }
        out.push_back('}');
        break;
    }
    default:
        throw EncodingError("Unable to encode binary or discarded value");
    }
}

// Searches nested arrays and objects too and stops at the first hit. Integers, strings, booleans
// and null cannot be non-finite, so they fall through to false.
bool holdsNonFinite(const JsonValue& value) {
    if (value.is_number_float()) return !std::isfinite(value.get<double>());
    if (value.is_structured()) {
        for (const auto& element : value) {
            if (holdsNonFinite(element)) return true;
        }
    }
    return false;
}

JsonValue urlMap(const std::map<std::string, std::string>& urls) {
    JsonValue object = JsonValue::object();
    for (const auto& [key, path] : urls)
        object[key] = path;
    return object;
}
} // namespace

std::string_view rawValue(Command command) {
    return commandNames[size_t(command)];
}

// The inverse of rawValue: the index of the matching name is the enum value. The match is exact,
// so "Start" is not "start".
std::optional<Command> commandFromRaw(std::string_view raw) {
    for (size_t i = 0; i < commandNames.size(); ++i) {
        if (commandNames[i] == raw) return Command(i);
    }
    return std::nullopt;
}

std::string_view rawValue(MessageType type) {
    switch (type) {
    case MessageType::response:
        return "response";
    case MessageType::event:
        return "event";
    case MessageType::error:
        return "error";
    }
    return "";
}

namespace {
std::variant<IncomingMessage, DecodeFailure> decodeUnbounded(std::string_view line) {
    try {
        auto object = nlohmann::json::parse(line);
        if (!object.is_object())
            return DecodeFailure{std::string("expected a JSON object, but found ") + object.type_name()};
        IncomingMessage message;
        message.id = json_read::string(object, "id");
        auto name = json_read::string(object, "command");
        auto command = commandFromRaw(name);
        if (!command) return DecodeFailure{"unknown command \"" + name + "\""};
        message.command = *command;
        if (auto it = object.find("config"); it != object.end() && !it->is_null())
            message.config = decodeSessionConfig(*it);
        if (message.config && (message.command == Command::start || message.command == Command::setConfig)) {
            if (auto refusal = refusedSampleRate(*message.config))
                return DecodeFailure{std::move(*refusal), message.id};
        }
        return message;
    } catch (const nlohmann::json::exception& error) {
        return DecodeFailure{describe(error)};
    }
}
} // namespace

std::variant<IncomingMessage, DecodeFailure> decodeIncomingMessage(std::string_view line) {
    auto decoded = decodeUnbounded(line);
    if (auto* failure = std::get_if<DecodeFailure>(&decoded))
        failure->description = shortened(std::move(failure->description));
    return decoded;
}

OutgoingMessage rejection(const DecodeFailure& failure) {
    if (failure.requestId)
        return {*failure.requestId, MessageType::error, {{"message", failure.description}}};
    return {"unknown", MessageType::error, {{"message", "Failed to parse message: " + failure.description}}};
}

std::string encodeJson(const JsonValue& value) {
    std::string out;
    appendValue(out, value);
    return out;
}

// The keys are added in the order they appear on the wire: id, type, payload. A non-finite number
// left in the payload makes this throw EncodingError.
std::string encode(const OutgoingMessage& message) {
    JsonValue envelope = JsonValue::object();
    envelope["id"] = message.id;
    envelope["type"] = std::string(rawValue(message.type));
    envelope["payload"] = message.payload;
    return encodeJson(envelope);
}

// One bad number discards the whole record, not just its field: a level event with a NaN rms is
// sent with a null payload. The message still goes out, where encode would otherwise throw.
JsonValue convertRecord(JsonValue record) {
    if (holdsNonFinite(record)) return nullptr;
    return record;
}

std::string readyLine(bool systemAudioAvailable) {
    return std::string("{\"id\":\"init\",\"type\":\"event\",\"payload\":{\"type\":\"ready\",\"data\":{"
                       "\"version\":\"") +
           std::string(VopraAudio::version) +
           "\",\"systemAudioAvailable\":" + (systemAudioAvailable ? "true" : "false") + "}}}";
}

std::string replaceInvalidUTF8(std::string_view bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        // Each maximal ill-formed subsequence becomes one U+FFFD.
        auto sequence = utf8SequenceAt(bytes, i);
        if (sequence.wellFormed)
            out.append(bytes.substr(i, sequence.length));
        else
            out += replacement;
        i += sequence.length;
    }
    return out;
}

std::string makeUUID() {
    return makeUUIDString();
}

std::string base64Encode(std::span<const uint8_t> bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups of three bytes, each giving four characters: 4 bytes need (4 + 2)
    // / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Packs three bytes into 24 bits, then takes them six at a time from the top. 4D 61 6E
        // gives the indexes 19, 22, 5 and 46, which is "TWFu".
        uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out.push_back(alphabet[v >> 18]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    // One or two bytes are left, with zero bits standing in for the missing ones and '=' padding
    // the group to four characters: 4D gives "TQ==" and 4D 61 gives "TWE=".
    if (size_t rest = bytes.size() - i; rest > 0) {
        uint32_t v = uint32_t(bytes[i]) << 16;
        if (rest == 2) v |= uint32_t(bytes[i + 1]) << 8;
        out.push_back(alphabet[v >> 18]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? alphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// Formats in UTC, so the host's time zone has no effect: 1741356309 gives 2025-03-07T14-05-09Z.
// The resolution is one second, so two calls within the same second give the same identifier.
std::string sessionIdentifier(int64_t unixSeconds) {
    std::time_t time = std::time_t(unixSeconds);
    std::tm utc{};
    gmtime_r(&time, &utc);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H-%M-%SZ", &utc);
    return text;
}

JsonValue toJson(const SessionConfig& c) {
    JsonValue object = JsonValue::object();
    // A generic lambda because the settings are optionals of both bool and double. The test asks
    // whether a value is present, not whether it is true, so a setting of false is still written.
    auto put = [&](const char* key, const auto& value) {
        if (value) object[key] = *value;
    };
    put("enableMicrophone", c.enableMicrophone);
    put("enableSystemAudio", c.enableSystemAudio);
    put("enableAGC", c.enableAGC);
    put("enableVAD", c.enableVAD);
    put("enableAEC", c.enableAEC);
    put("sampleRate", c.sampleRate);
    put("enableAACRecording", c.enableAACRecording);
    return object;
}

JsonValue toJson(const IncomingMessage& m) {
    // nlohmann reads a braced list as an object when each element is a pair starting with a
    // string. The record conversions below rely on this too; an element of another shape would
    // turn the result into an array.
    JsonValue object = {{"id", m.id}, {"command", std::string(rawValue(m.command))}};
    if (m.config) object["config"] = toJson(*m.config);
    return object;
}

JsonValue toJson(const SuccessResult&) {
    return {{"success", true}};
}

JsonValue toJson(const StopSessionResponse& r) {
    return {{"success", true}, {"outputURLs", urlMap(r.outputURLs)}};
}

JsonValue toJson(const PermissionsResult& r) {
    return {{"microphone", std::string(rawValue(r.microphone))},
            {"systemAudio", std::string(rawValue(r.systemAudio))}};
}

JsonValue toJson(const AudioDevice& d) {
    return {{"id", d.id}, {"name", d.name}, {"isDefault", d.isDefault}, {"isInput", d.isInput}};
}

JsonValue toJson(const std::vector<AudioDevice>& devices) {
    JsonValue array = JsonValue::array();
    for (const auto& device : devices)
        array.push_back(toJson(device));
    return array;
}

JsonValue toJson(const StatusResult& r) {
    return {{"isActive", r.isActive},
            {"microphoneEnabled", r.microphoneEnabled},
            {"systemAudioEnabled", r.systemAudioEnabled},
            {"agcEnabled", r.agcEnabled},
            {"vadEnabled", r.vadEnabled}};
}

JsonValue toJson(const PingResponse&) {
    return {{"pong", true}, {"version", std::string(VopraAudio::version)}};
}

JsonValue toJson(const MicStatusResult& r) {
    return {{"isMonitoring", r.isMonitoring}, {"isInUse", r.isInUse}};
}

// An unknown name is left out, not sent as null, and success stays true even when both are
// missing.
JsonValue toJson(const FrontmostAppResult& r) {
    JsonValue object = {{"success", true}};
    if (r.appName) object["appName"] = *r.appName;
    if (r.bundleIdentifier) object["bundleIdentifier"] = *r.bundleIdentifier;
    return object;
}

JsonValue toJson(const AudioSessionEvent& e) {
    return {{"sessionId", e.sessionId},
            {"pid", e.pid},
            {"bundleIdentifier", e.bundleIdentifier},
            {"appName", e.appName},
            {"isActive", e.isActive},
            {"isPlaying", e.isPlaying},
            {"isRecording", e.isRecording},
            {"timestamp", e.timestamp}};
}

JsonValue toJson(const ActiveRecordingsResult& r) {
    JsonValue recordings = JsonValue::array();
    for (const auto& event : r.recordings)
        recordings.push_back(toJson(event));
    return {{"success", true}, {"recordings", recordings}};
}

JsonValue toJson(const BrowserMeetingTabResult& r) {
    JsonValue object = {{"found", r.found}};
    if (r.url) object["url"] = *r.url;
    if (r.title) object["title"] = *r.title;
    if (r.browser) object["browser"] = *r.browser;
    // Added after the optional keys, not in the initial list, to keep declaration order: keys
    // appear in the order they are added.
    object["permissionGranted"] = r.permissionGranted;
    return object;
}

// rms and peak are floats, while the writer prints doubles. Converted plainly, 0.1f would be
// written as 0.10000000149011612, hence the call to widenShortest for both.
JsonValue toJson(const AudioBufferEvent& e) {
    return {{"source", std::string(rawValue(e.source))},
            {"timestamp", e.timestamp},
            {"sampleCount", e.sampleCount},
            {"rms", widenShortest(e.rms)},
            {"peak", widenShortest(e.peak)},
            {"data", e.data}};
}

JsonValue toJson(const LevelEvent& e) {
    return {{"rms", widenShortest(e.rms)},
            {"peak", widenShortest(e.peak)},
            {"source", std::string(rawValue(e.source))}};
}

JsonValue toJson(const VADEvent& e) {
    return {
        {"isSpeech", e.isSpeech}, {"probability", widenShortest(e.probability)}, {"timestamp", e.timestamp}};
}

JsonValue toJson(const RecordedEvent& e) {
    return {{"sessionId", e.sessionId}, {"outputURLs", urlMap(e.outputURLs)}};
}

JsonValue toJson(const MicStateEvent& e) {
    return {{"isInUse", e.isInUse}, {"timestamp", e.timestamp}};
}

JsonValue toJson(const MessageData& m) {
    return {{"message", m.message}};
}

} // namespace vopra::cli

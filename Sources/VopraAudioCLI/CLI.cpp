#include "CLI.h"

#include "BrowserTabDetector.h"
#include "Output.h"
#include "Platform/Workspace.h"

namespace vopra::cli {

// One row per command, in the order of the enumeration.
const std::array<AudioCLI::Route, commandCount> AudioCLI::routes = {{
    {Command::start, &AudioCLI::notAvailableYet},
    {Command::stop, &AudioCLI::stopSession},
    {Command::checkPermissions, &AudioCLI::notAvailableYet},
    {Command::requestPermissions, &AudioCLI::notAvailableYet},
    {Command::requestMicrophonePermission, &AudioCLI::notAvailableYet},
    {Command::requestSystemAudioPermission, &AudioCLI::notAvailableYet},
    {Command::listDevices, &AudioCLI::notAvailableYet},
    {Command::setConfig, &AudioCLI::handleSetConfig},
    {Command::getStatus, &AudioCLI::handleGetStatus},
    {Command::ping, &AudioCLI::handlePing},
    {Command::startMicMonitor, &AudioCLI::startMicMonitoring},
    {Command::stopMicMonitor, &AudioCLI::stopMicMonitoring},
    {Command::getMicStatus, &AudioCLI::getMicStatus},
    {Command::getFrontmostApp, &AudioCLI::getFrontmostApp},
    {Command::startAudioSessionMonitor, &AudioCLI::startAudioSessionMonitoring},
    {Command::stopAudioSessionMonitor, &AudioCLI::stopAudioSessionMonitoring},
    {Command::getActiveRecordings, &AudioCLI::getActiveRecordings},
    {Command::checkBrowserMeetingTab, &AudioCLI::checkBrowserMeetingTab},
    {Command::checkAccessibilityPermission, &AudioCLI::checkAccessibilityPermission},
    {Command::requestAccessibilityPermission, &AudioCLI::requestAccessibilityPermission},
}};

AudioCLI::AudioCLI(CLIServices services) : strand(makeStrand()), services(std::move(services)), sessionId(makeUUID()) {
    for (size_t i = 0; i < routes.size(); ++i) {
        if (routes[i].command != Command(i)) std::abort(); // the table must follow the enumeration
    }
}

asio::awaitable<void> AudioCLI::handleMessage(std::string line) {
    auto self = shared_from_this();
    auto body = [&] { return handleOnStrand(std::move(line)); };
    co_await runOn(strand, body);
}

std::optional<IncomingMessage> AudioCLI::decodeOrReject(const std::string& line) {
    auto decoded = decodeIncomingMessage(line);
    if (auto* failure = std::get_if<DecodeFailure>(&decoded)) {
        sendError("unknown", "Failed to parse message: " + failure->description);
        return std::nullopt;
    }
    return std::get<IncomingMessage>(std::move(decoded));
}

asio::awaitable<void> AudioCLI::handleOnStrand(std::string line) {
    std::optional<IncomingMessage> message = decodeOrReject(line);
    if (message) co_await processCommand(*message);
}

asio::awaitable<void> AudioCLI::processCommand(const IncomingMessage& message) {
    Reply reply = co_await (this->*routes[size_t(message.command)].handler)(message);
    if (reply.isError) {
        sendError(message.id, reply.errorMessage);
    } else {
        sendResponse(message.id, std::move(reply.payload));
    }
    if (reply.afterReply) reply.afterReply();
}

asio::awaitable<void> AudioCLI::shutdown() {
    auto body = [this] { return shutdownOnStrand(); };
    co_await runOn(strand, body);
}

// Leaves nothing running behind the process: the monitors' streams (a child process, a server
// connection) end here. Capture sessions and recorders are finished here once they exist.
asio::awaitable<void> AudioCLI::shutdownOnStrand() {
    if (micMonitor) {
        co_await micMonitor->stopMonitoring();
        micMonitor.reset();
    }
    if (audioSessionMonitor) {
        co_await audioSessionMonitor->stopMonitoring();
        audioSessionMonitor.reset();
    }
}

void AudioCLI::send(const OutgoingMessage& message) {
    std::string line;
    try {
        line = encode(message);
    } catch (const std::exception& error) {
        printErr(std::string("Failed to encode message: ") + error.what());
        return;
    }
    printOut(line);
}

void AudioCLI::sendResponse(const std::string& id, JsonValue convertedPayload) {
    send({id, MessageType::response, std::move(convertedPayload)});
}

void AudioCLI::sendEvent(const std::string& type, JsonValue convertedData) {
    JsonValue payload = JsonValue::object();
    payload["type"] = type;
    payload["data"] = std::move(convertedData);
    send({makeUUID(), MessageType::event, std::move(payload)});
}

void AudioCLI::sendError(const std::string& id, const std::string& message) {
    send({id, MessageType::error, JsonValue{{"message", message}}});
}

void AudioCLI::updateConfig(const SessionConfig& config) {
    if (config.enableMicrophone) currentConfig.enableMicrophone = *config.enableMicrophone;
    if (config.enableSystemAudio) currentConfig.enableSystemAudio = *config.enableSystemAudio;
    if (config.enableAGC) currentConfig.enableAGC = *config.enableAGC;
    if (config.enableVAD) currentConfig.enableVAD = *config.enableVAD;
    if (config.enableAEC) currentConfig.enableAEC = *config.enableAEC;
    if (config.sampleRate) currentConfig.outputFormat = AudioFormat{*config.sampleRate, 1, 32};
    if (config.enableAACRecording) enableAACRecording = *config.enableAACRecording;
}

asio::awaitable<Reply> AudioCLI::handlePing(const IncomingMessage&) {
    co_return Reply::response(convertRecord(toJson(PingResponse{})));
}

asio::awaitable<Reply> AudioCLI::handleSetConfig(const IncomingMessage& message) {
    if (message.config) updateConfig(*message.config);
    co_return Reply::response(convertRecord(toJson(SuccessResult{})));
}

asio::awaitable<Reply> AudioCLI::handleGetStatus(const IncomingMessage&) {
    StatusResult status{false, currentConfig.enableMicrophone, currentConfig.enableSystemAudio,
                        currentConfig.enableAGC, currentConfig.enableVAD};
    co_return Reply::response(convertRecord(toJson(status)));
}

asio::awaitable<Reply> AudioCLI::stopSession(const IncomingMessage& message) {
    printErr("[CLI] stopSession(" + message.id + "): begin");
    StopSessionResponse response;
    printErr("[CLI] stopSession: sending response");
    Reply reply = Reply::response(convertRecord(toJson(response)));
    reply.afterReply = [this, id = message.id, urls = std::move(response.outputURLs)] {
        if (!urls.empty()) sendEvent("recorded", convertRecord(toJson(RecordedEvent{sessionId, urls})));
        printErr("[CLI] stopSession(" + id + "): done");
    };
    co_return reply;
}

namespace {
AudioSessionEvent sessionEvent(const AudioSessionInfo& info) {
    return {info.sessionId, info.pid,      info.bundleIdentifier, info.appName,
            info.isActive,  info.isPlaying, info.isRecording,     info.timestamp};
}
} // namespace

asio::awaitable<Reply> AudioCLI::startMicMonitoring(const IncomingMessage&) {
    if (micMonitor) co_await micMonitor->stopMonitoring();
    micMonitor = std::make_shared<MicrophoneMonitor>();
    std::weak_ptr<AudioCLI> weak = weak_from_this();
    Executor executor = strand;
    MicrophoneMonitor::Callback callback = [weak, executor](bool isInUse) {
        spawnDetached(executor, weak, [isInUse](std::shared_ptr<AudioCLI> self) -> asio::awaitable<void> {
            self->sendEvent("micState", convertRecord(toJson(MicStateEvent{isInUse, unixTimeNow()})));
            co_return;
        });
    };
    co_await micMonitor->startMonitoring(std::move(callback));
    JsonValue reply = {{"success", true}, {"isInUse", MicrophoneMonitor::isMicrophoneInUse()}};
    co_return Reply::response(convertRecord(std::move(reply)));
}

asio::awaitable<Reply> AudioCLI::stopMicMonitoring(const IncomingMessage&) {
    if (micMonitor) co_await micMonitor->stopMonitoring();
    micMonitor.reset();
    co_return Reply::response(convertRecord(toJson(SuccessResult{})));
}

asio::awaitable<Reply> AudioCLI::getMicStatus(const IncomingMessage&) {
    bool isMonitoring = false;
    if (micMonitor) isMonitoring = co_await micMonitor->monitoring();
    MicStatusResult status{isMonitoring, MicrophoneMonitor::isMicrophoneInUse()};
    co_return Reply::response(convertRecord(toJson(status)));
}

asio::awaitable<Reply> AudioCLI::startAudioSessionMonitoring(const IncomingMessage&) {
    if (audioSessionMonitor) co_await audioSessionMonitor->stopMonitoring();
    audioSessionMonitor = std::make_shared<AudioSessionMonitor>(services.sessionReports);
    std::weak_ptr<AudioCLI> weak = weak_from_this();
    Executor executor = strand;
    AudioSessionMonitor::Callback callback = [weak, executor](const AudioSessionInfo& info) {
        spawnDetached(executor, weak, [info](std::shared_ptr<AudioCLI> self) -> asio::awaitable<void> {
            self->sendEvent("audioSession", convertRecord(toJson(sessionEvent(info))));
            co_return;
        });
    };
    co_await audioSessionMonitor->startMonitoring(std::move(callback));
    co_return Reply::response(convertRecord(toJson(SuccessResult{})));
}

asio::awaitable<Reply> AudioCLI::stopAudioSessionMonitoring(const IncomingMessage&) {
    if (audioSessionMonitor) co_await audioSessionMonitor->stopMonitoring();
    audioSessionMonitor.reset();
    co_return Reply::response(convertRecord(toJson(SuccessResult{})));
}

asio::awaitable<Reply> AudioCLI::getActiveRecordings(const IncomingMessage&) {
    ActiveRecordingsResult result;
    if (audioSessionMonitor) {
        std::vector<AudioSessionInfo> recordings = co_await audioSessionMonitor->activeRecordings();
        for (const auto& info : recordings) result.recordings.push_back(sessionEvent(info));
    }
    co_return Reply::response(convertRecord(toJson(result)));
}

asio::awaitable<Reply> AudioCLI::getFrontmostApp(const IncomingMessage&) {
    FrontmostAppResult result;
    if (auto app = workspace()->frontmostApplication()) {
        result.appName = app->localizedName;
        result.bundleIdentifier = app->bundleIdentifier;
    }
    co_return Reply::response(convertRecord(toJson(result)));
}

// Blocks this strand while the accessibility queries run; no event is written meanwhile.
asio::awaitable<Reply> AudioCLI::checkBrowserMeetingTab(const IncomingMessage&) {
    bool permission = BrowserTabDetector::hasPermission();
    printErr(std::string("[CLI] checkBrowserMeetingTab: accessibility=") + (permission ? "true" : "false") +
             ", scanning browsers");
    BrowserMeetingTabResult result{false, {}, {}, {}, permission};
    if (auto tab = BrowserTabDetector::detectMeetingTab()) {
        printErr("[CLI] checkBrowserMeetingTab: found meeting in " + tab->browser + " \u2014 \"" + tab->title + "\"" +
                 (tab->url ? " (" + *tab->url + ")" : std::string()));
        result = BrowserMeetingTabResult{true, tab->url, tab->title, tab->browser, permission};
    } else {
        printErr("[CLI] checkBrowserMeetingTab: no meeting tab found");
    }
    co_return Reply::response(convertRecord(toJson(result)));
}

namespace {
JsonValue accessibilityReply() {
    return {{"accessibility", BrowserTabDetector::hasPermission() ? "granted" : "notDetermined"}};
}
} // namespace

asio::awaitable<Reply> AudioCLI::checkAccessibilityPermission(const IncomingMessage&) {
    co_return Reply::response(convertRecord(accessibilityReply()));
}

asio::awaitable<Reply> AudioCLI::requestAccessibilityPermission(const IncomingMessage&) {
    BrowserTabDetector::requestPermission();
    co_return Reply::response(convertRecord(accessibilityReply()));
}

asio::awaitable<Reply> AudioCLI::notAvailableYet(const IncomingMessage& message) {
    co_return Reply::error("Not available yet: " + std::string(rawValue(message.command)));
}

} // namespace vopra::cli

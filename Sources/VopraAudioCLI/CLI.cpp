#include "CLI.h"

#include "AudioProcessor.h"
#include "BrowserTabDetector.h"
#include "MicrophoneCapture.h"
#include "Output.h"
#include "SystemAudioCapture.h"
#include "WallClock.h"

#include <filesystem>

namespace vopra::cli {

// One row per command, in the order of the enumeration.
const std::array<AudioCLI::Route, commandCount> AudioCLI::routes = {{
    {Command::start, &AudioCLI::handleStart},
    {Command::stop, &AudioCLI::stopSession},
    {Command::checkPermissions, &AudioCLI::checkPermissions},
    {Command::requestPermissions, &AudioCLI::requestPermissions},
    {Command::requestMicrophonePermission, &AudioCLI::requestMicrophonePermission},
    {Command::requestSystemAudioPermission, &AudioCLI::requestSystemAudioPermission},
    {Command::listDevices, &AudioCLI::listDevices},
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

AudioCLI::AudioCLI(Platform platform)
    : strand(makeStrand(platform.executor)), platform(std::move(platform)), sessionId(makeUUID()) {
    for (size_t i = 0; i < routes.size(); ++i) {
        if (routes[i].command != Command(i)) std::abort(); // the table must follow the enumeration
    }
}

asio::awaitable<void> AudioCLI::handleMessage(std::string line) {
    // Needs the object to be owned by a shared_ptr already. The copy lives in the coroutine frame
    // and keeps the dispatcher alive until the handler has finished, even if the owner lets go
    // meanwhile.
    auto self = shared_from_this();
    auto body = [&] { return handleOnStrand(std::move(line)); };
    co_await runOn(strand, body);
}

std::optional<IncomingMessage> AudioCLI::decodeOrReject(const std::string& line) {
    auto decoded = decodeIncomingMessage(line);
    if (auto* failure = std::get_if<DecodeFailure>(&decoded)) {
        send(rejection(*failure));
        return std::nullopt;
    }
    return std::get<IncomingMessage>(std::move(decoded));
}

asio::awaitable<void> AudioCLI::handleOnStrand(std::string line) {
    // Once the process is ending, a line that still arrives starts nothing it could not finish.
    if (shuttingDown) co_return;
    // Counts the commands that have begun and not ended. Several can be open at once, because a
    // handler that waits gives the strand to the next line.
    ++activeCommands;
    std::optional<IncomingMessage> message = decodeOrReject(line);
    if (message) co_await processCommand(*message);
    // commandsIdle is set only while shutdownOnStrand waits. With two commands open, the first to
    // end takes the count from 2 to 1 and wakes nobody; the second takes it to 0 and cancels the
    // timer, which is the wake-up.
    if (--activeCommands == 0 && commandsIdle) commandsIdle->cancel();
}

asio::awaitable<void> AudioCLI::processCommand(const IncomingMessage& message) {
    // Every request gets exactly one reply: a handler that fails unexpectedly is answered with its error.
    std::optional<Reply> answer;
    // The text is copied out because the exception object may be gone once its catch block ends,
    // while the reply is built after it. An empty answer is what marks the failure, so a handler's
    // own error reply does not pass through here.
    std::string failure;
    try {
        answer = co_await (this->*routes[size_t(message.command)].handler)(message);
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "unknown error";
    }
    if (!answer) {
        printErr("[CLI] " + std::string(rawValue(message.command)) + " failed: " + failure);
        answer = Reply::error(failure);
    }
    Reply& reply = *answer;
    if (reply.isError) {
        sendError(message.id, reply.errorMessage);
    } else {
        sendResponse(message.id, std::move(reply.payload));
    }
    // Runs after the reply has been handed to the output, so that whatever a handler puts here
    // follows its response. stopSession uses it to announce the recordings.
    if (reply.afterReply) reply.afterReply();
}

asio::awaitable<void> AudioCLI::shutdown() {
    // Unlike handleMessage, this takes no shared pointer to the object, so the caller has to keep
    // the dispatcher alive until the wait is over.
    auto body = [this] { return shutdownOnStrand(); };
    co_await runOn(strand, body);
}

// Leaves nothing running behind the process and nothing half-written: the session stops and the
// recordings are finished as "stop" does; the monitors' streams (a child process, a server connection)
// end.
asio::awaitable<void> AudioCLI::shutdownOnStrand() {
    // A command waiting for another component lets this run in between its steps: let it finish first,
    // so that whatever it starts (a "start" and its recorders) is stopped below.
    shuttingDown = true;
    // A timer that never expires serves as a signal, and cancelling it ends the wait. No other
    // strand work runs between testing the count and starting the wait, so the last command cannot
    // finish unnoticed in between. Lines arriving now return before they are counted, so the count
    // can only fall.
    while (activeCommands > 0) {
        asio::steady_timer idle(strand, asio::steady_timer::time_point::max());
        commandsIdle = &idle;
        // Cancellation is the expected way out of this wait; redirecting the error keeps it from
        // being thrown as an exception.
        std::error_code cancelled;
        co_await idle.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
        // The timer is local to this pass of the loop, so the pointer must be cleared before it
        // dangles.
        commandsIdle = nullptr;
    }
    // The recorders are tested as well because startSession fills their slots before it creates
    // the session, so a start that ended early can leave a recorder with no session beside it.
    if (session || micRecorder || systemRecorder) co_await finishSession();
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
        // A message that cannot be encoded is logged and dropped here, so the exception does not
        // travel into the handler or callback that sent it.
        printErr(std::string("Failed to encode message: ") + error.what());
        return;
    }
    printOut(line);
}

void AudioCLI::sendResponse(const std::string& id, JsonValue convertedPayload) {
    send({id, MessageType::response, std::move(convertedPayload)});
}

// Wraps the data with its type name and gives the message a fresh id, since an event answers no
// request. Callers pass the data through convertRecord first; the wrapper goes around the
// converted value.
void AudioCLI::sendEvent(const std::string& type, JsonValue convertedData) {
    JsonValue payload = JsonValue::object();
    payload["type"] = type;
    payload["data"] = std::move(convertedData);
    send({makeUUID(), MessageType::event, std::move(payload)});
}

void AudioCLI::sendError(const std::string& id, const std::string& message) {
    send({id, MessageType::error, JsonValue{{"message", message}}});
}

// Merges a partial configuration: a field left out keeps the value set by an earlier command. The
// merged values are handed over when startSession builds the next recorders and session; nothing
// here notifies a session that is already running.
void AudioCLI::updateConfig(const SessionConfig& config) {
    if (config.enableMicrophone) currentConfig.enableMicrophone = *config.enableMicrophone;
    if (config.enableSystemAudio) currentConfig.enableSystemAudio = *config.enableSystemAudio;
    if (config.enableAGC) currentConfig.enableAGC = *config.enableAGC;
    if (config.enableVAD) currentConfig.enableVAD = *config.enableVAD;
    if (config.enableAEC) currentConfig.enableAEC = *config.enableAEC;
    // A new rate replaces the whole format, not just its rate field, so the other two values
    // return to 1 and 32.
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
    bool isActive = false;
    if (session) {
        // Another command may reset the member while active() is awaited; the local copy keeps the
        // session alive until the answer is in.
        auto current = session;
        isActive = co_await current->active();
    }
    // These flags come from the current configuration, so after a setConfig they can differ from
    // what the running session was started with.
    StatusResult status{isActive, currentConfig.enableMicrophone, currentConfig.enableSystemAudio,
                        currentConfig.enableAGC, currentConfig.enableVAD};
    co_return Reply::response(convertRecord(toJson(status)));
}

asio::awaitable<Reply> AudioCLI::handleStart(const IncomingMessage& message) {
    // Merged before anything starts and not rolled back, so the settings stay in force for later
    // commands even if this start fails.
    if (message.config) updateConfig(*message.config);
    co_return co_await startSession(message);
}

asio::awaitable<Reply> AudioCLI::startSession(const IncomingMessage&) {
    // The session this start replaces ends as a "stop" would end it: its files are named under its own
    // identifier before the new session's first event, so the host does not lose track of them.
    if (session || micRecorder || systemRecorder) {
        const std::string replaced = sessionId;
        auto urls = co_await finishSession();
        if (!urls.empty())
            sendEvent("recorded", convertRecord(toJson(RecordedEvent{replaced, std::move(urls)})));
    }
    sessionId = sessionIdentifier(int64_t(secondsSince1970()));

    if (enableAACRecording) {
        struct Wanted {
            bool enabled;
            AudioSourceType source;
            std::shared_ptr<AACRecorder>* slot;
            const char* warning;
        };
        const Wanted wanted[] = {
            {currentConfig.enableMicrophone, AudioSourceType::microphone, &micRecorder,
             "Warning: Failed to start mic AAC recorder: "},
            {currentConfig.enableSystemAudio, AudioSourceType::systemAudio, &systemRecorder,
             "Warning: Failed to start system audio AAC recorder: "},
        };
        for (const auto& want : wanted) {
            if (!want.enabled) continue;
            std::string failure;
            try {
                // Start and stop on this strand; buffers go to the recorder's own encoder thread.
                *want.slot = AACRecorder::createWithDefaultPath(
                    platform, sessionId, want.source, currentConfig.outputFormat.sampleRate, strand);
                auto recorder = *want.slot;
                co_await recorder->start();
            } catch (const std::exception& error) {
                failure = error.what();
            }
            if (!failure.empty()) {
                printErr(want.warning + failure);
                want.slot->reset();
            }
        }
    }

    session = std::make_shared<AudioSession>(platform, currentConfig);
    auto current = session;
    // One hand-off per processed buffer carries what the buffer, voice-activity and level callbacks would
    // each have brought: the events of a buffer come from one measurement, in their order.
    AudioSession::ProcessedBufferHandler onBuffer;
    AudioSession::ErrorHandler onError;
    registerSessionCallbacks(onBuffer, onError);
    co_await current->onProcessedBuffer(std::move(onBuffer));
    co_await current->onError(std::move(onError));

    std::string failure;
    try {
        co_await current->start();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (!failure.empty()) co_return Reply::error("Failed to start: " + failure);
    co_return Reply::response(convertRecord(toJson(SuccessResult{})));
}

// A buffer's events are written and its samples queued for its recorder on the audio thread, with no
// hand-off to this strand: a command that waits (a slow application's accessibility tree, a frozen sound
// server) must not hold up the meeting's audio. The session's handler runs no more once its stop has
// returned, which `finishSession` awaits before it stops the recorders. An error goes through this strand,
// holding the dispatcher weakly.
void AudioCLI::registerSessionCallbacks(AudioSession::ProcessedBufferHandler& onBuffer,
                                        AudioSession::ErrorHandler& onError) {
    onBuffer = [recorders = SessionRecorders{micRecorder, systemRecorder}](
                   AudioSession::ProcessedBuffer&& processed) {
        try {
            handleProcessedBuffer(recorders, std::move(processed));
        } catch (...) {
            reportDetachedFailure(std::current_exception());
        }
    };
    std::weak_ptr<AudioCLI> weak = weak_from_this();
    Executor executor = strand;
    onError = [weak, executor](const AudioError& error) {
        spawnDetached(executor, weak, [error](std::shared_ptr<AudioCLI> self) -> asio::awaitable<void> {
            self->sendEvent("error", convertRecord(toJson(MessageData{error.errorDescription()})));
            co_return;
        });
    };
}

void AudioCLI::handleProcessedBuffer(const SessionRecorders& recorders,
                                     AudioSession::ProcessedBuffer processed) {
    const OutputBatch oneWrite;
    for (const auto& result : processed.voiceActivity) {
        sendEvent("vad",
                  convertRecord(toJson(VADEvent{result.isSpeech, result.probability, result.timestamp})));
    }
    sendEvent("level", convertRecord(toJson(LevelEvent{processed.rms, processed.peak, processed.source})));

    auto& samples = processed.buffer.samples;
    const std::string bytes = AudioProcessor::floatToInt16Bytes(samples);
    AudioBufferEvent event{
        processed.source,
        processed.buffer.timestamp,
        int64_t(samples.size()),
        processed.rms,
        processed.peak,
        base64Encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))};
    // The samples are queued for the recorder's encoder thread, never encoded here.
    const auto& recorder =
        processed.source == AudioSourceType::systemAudio ? recorders.system : recorders.mic;
    if (recorder) {
        // A stalled disk and a recorder that can no longer write each say so once; the events go on.
        if (auto dropping = recorder->enqueueSamples(std::move(samples))) {
            sendEvent("error", convertRecord(toJson(MessageData{*dropping})));
        }
        if (auto failure = recorder->takeWriteFailure())
            sendEvent("error", convertRecord(toJson(MessageData{*failure})));
    }
    sendEvent("audio", convertRecord(toJson(event)));
}

asio::awaitable<std::map<std::string, std::string>> AudioCLI::finishSession() {
    if (session) {
        printErr("[CLI] stopSession: awaiting session.stop()...");
        auto current = session;
        co_await current->stop();
        printErr("[CLI] stopSession: session.stop() done");
    }
    session.reset();
    std::map<std::string, std::string> urls;
    struct Finishing {
        std::shared_ptr<AACRecorder>* slot;
        const char* name;
        const char* key;
        const char* saved;
    };
    const Finishing recorders[] = {
        {&micRecorder, "micRecorder", "mic", "[CLI] Mic AAC recording saved to: "},
        {&systemRecorder, "systemRecorder", "sys", "[CLI] System audio AAC recording saved to: "},
    };
    for (const auto& r : recorders) {
        if (auto recorder = *r.slot) {
            printErr(std::string("[CLI] stopSession: awaiting ") + r.name + ".stop()...");
            std::string path = recorder->getOutputURL();
            co_await recorder->stop();
            printErr(std::string("[CLI] stopSession: ") + r.name + ".stop() done");
            if (auto failure = recorder->takeWriteFailure())
                sendEvent("error", convertRecord(toJson(MessageData{*failure})));
            std::error_code error;
            if (std::filesystem::exists(path, error)) {
                urls[r.key] = path;
                printErr(r.saved + path);
            }
        }
        r.slot->reset();
    }
    co_return urls;
}

asio::awaitable<Reply> AudioCLI::stopSession(const IncomingMessage& message) {
    printErr("[CLI] stopSession(" + message.id + "): begin");
    StopSessionResponse response;
    response.outputURLs = co_await finishSession();
    printErr("[CLI] stopSession: sending response");
    Reply reply = Reply::response(convertRecord(toJson(response)));
    // The paths can be moved because the response was converted to JSON just above. Capturing a
    // plain this is enough: processCommand calls the function before it returns, while
    // handleMessage still holds the object. With no paths the "recorded" event is skipped, though
    // the reply is sent all the same.
    reply.afterReply = [this, id = message.id, urls = std::move(response.outputURLs)] {
        if (!urls.empty()) sendEvent("recorded", convertRecord(toJson(RecordedEvent{sessionId, urls})));
        printErr("[CLI] stopSession(" + id + "): done");
    };
    co_return reply;
}

asio::awaitable<Reply> AudioCLI::checkPermissions(const IncomingMessage&) {
    AudioSession::Permissions permissions = co_await AudioSession::checkPermissions(platform);
    co_return Reply::response(convertRecord(toJson(PermissionsResult{permissions.mic, permissions.screen})));
}

asio::awaitable<Reply> AudioCLI::requestPermissions(const IncomingMessage&) {
    AudioSession::Permissions permissions = co_await AudioSession::requestPermissions(platform);
    co_return Reply::response(convertRecord(toJson(PermissionsResult{permissions.mic, permissions.screen})));
}

asio::awaitable<Reply> AudioCLI::requestMicrophonePermission(const IncomingMessage&) {
    AudioPermissionStatus status = co_await MicrophoneCapture::requestPermission(platform);
    JsonValue reply = {{"microphone", std::string(rawValue(status))}};
    co_return Reply::response(convertRecord(std::move(reply)));
}

asio::awaitable<Reply> AudioCLI::requestSystemAudioPermission(const IncomingMessage&) {
    AudioPermissionStatus status = co_await SystemAudioCapture::requestPermission(platform);
    JsonValue reply = {{"systemAudio", std::string(rawValue(status))}};
    co_return Reply::response(convertRecord(std::move(reply)));
}

// Reading the devices may wait for the server's answer: on the blocking pool, so events go on meanwhile,
// and no longer than a host waits for a list (a frozen server would hold the read for seconds).
asio::awaitable<Reply> AudioCLI::listDevices(const IncomingMessage&) {
    constexpr auto limit = std::chrono::seconds(2);
    auto read = [platform = platform] { return AudioSession::getDevices(platform); };
    const std::optional<std::vector<AudioDevice>> devices = co_await onBlockingPoolWithin(limit, read);
    if (!devices)
        co_return Reply::error("Failed to list devices: the sound server did not answer within 2 s");
    co_return Reply::response(convertRecord(toJson(*devices)));
}

namespace {
AudioSessionEvent sessionEvent(const AudioSessionInfo& info) {
    return {info.sessionId, info.pid,       info.bundleIdentifier, info.appName,
            info.isActive,  info.isPlaying, info.isRecording,      info.timestamp};
}
} // namespace

asio::awaitable<Reply> AudioCLI::startMicMonitoring(const IncomingMessage&) {
    if (micMonitor) co_await micMonitor->stopMonitoring();
    micMonitor = std::make_shared<MicrophoneMonitor>(platform);
    std::weak_ptr<AudioCLI> weak = weak_from_this();
    Executor executor = strand;
    MicrophoneMonitor::Callback callback = [weak, executor](bool isInUse) {
        spawnDetached(executor, weak, [isInUse](std::shared_ptr<AudioCLI> self) -> asio::awaitable<void> {
            self->sendEvent("micState", convertRecord(toJson(MicStateEvent{isInUse, secondsSince1970()})));
            co_return;
        });
    };
    co_await micMonitor->startMonitoring(std::move(callback));
    auto read = [platform = platform] { return MicrophoneMonitor::isMicrophoneInUse(platform); };
    const bool isInUse = co_await onBlockingPool(read);
    JsonValue reply = {{"success", true}, {"isInUse", isInUse}};
    co_return Reply::response(convertRecord(std::move(reply)));
}

asio::awaitable<Reply> AudioCLI::stopMicMonitoring(const IncomingMessage&) {
    if (micMonitor) co_await micMonitor->stopMonitoring();
    // Stopping when no monitor exists also ends in success, so a client may send the command
    // without knowing the state.
    micMonitor.reset();
    co_return Reply::response(convertRecord(toJson(SuccessResult{})));
}

asio::awaitable<Reply> AudioCLI::getMicStatus(const IncomingMessage&) {
    bool isMonitoring = false;
    if (micMonitor) isMonitoring = co_await micMonitor->monitoring();
    auto read = [platform = platform] { return MicrophoneMonitor::isMicrophoneInUse(platform); };
    const bool isInUse = co_await onBlockingPool(read);
    MicStatusResult status{isMonitoring, isInUse};
    co_return Reply::response(convertRecord(toJson(status)));
}

asio::awaitable<Reply> AudioCLI::startAudioSessionMonitoring(const IncomingMessage&) {
    if (audioSessionMonitor) co_await audioSessionMonitor->stopMonitoring();
    audioSessionMonitor = std::make_shared<AudioSessionMonitor>(platform);
    std::weak_ptr<AudioCLI> weak = weak_from_this();
    Executor executor = strand;
    AudioSessionMonitor::Callback callback = [weak, executor](const AudioSessionInfo& info) {
        // The info is copied into the job, since the callback's reference may not outlast the call
        // and the event is sent later on the strand.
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
        for (const auto& info : recordings)
            result.recordings.push_back(sessionEvent(info));
    }
    co_return Reply::response(convertRecord(toJson(result)));
}

asio::awaitable<Reply> AudioCLI::getFrontmostApp(const IncomingMessage&) {
    // The workspace may wait on other applications and the display server: off the strand, so events go on.
    auto ask = [workspace = platform.workspace] { return workspace->frontmostApplication(); };
    std::optional<RunningApplication> app = co_await onBlockingPool(ask);
    FrontmostAppResult result;
    if (app) {
        result.appName = app->localizedName;
        result.bundleIdentifier = app->bundleIdentifier;
    }
    co_return Reply::response(convertRecord(toJson(result)));
}

// The accessibility queries wait on the browsers: they run off the strand, so events go on meanwhile. The
// input loop sends the next line only after this reply, so commands stay in order.
asio::awaitable<Reply> AudioCLI::checkBrowserMeetingTab(const IncomingMessage&) {
    auto check = [&desktop = platform] {
        bool permission = BrowserTabDetector::hasPermission(desktop);
        printErr(std::string("[CLI] checkBrowserMeetingTab: accessibility=") +
                 (permission ? "true" : "false") + ", scanning browsers");
        BrowserMeetingTabResult result{false, {}, {}, {}, permission};
        if (auto tab = BrowserTabDetector::detectMeetingTab(desktop)) {
            printErr("[CLI] checkBrowserMeetingTab: found meeting in " + tab->browser + " \u2014 \"" +
                     tab->title + "\"" + (tab->url ? " (" + *tab->url + ")" : std::string()));
            result = BrowserMeetingTabResult{true, tab->url, tab->title, tab->browser, permission};
        } else {
            printErr("[CLI] checkBrowserMeetingTab: no meeting tab found");
        }
        return result;
    };
    BrowserMeetingTabResult result = co_await onBlockingPool(check);
    co_return Reply::response(convertRecord(toJson(result)));
}

namespace {
JsonValue accessibilityReply(const Platform& platform) {
    // The query gives only yes or no, so a refusal and a question never asked both come out as
    // "notDetermined".
    return {{"accessibility", BrowserTabDetector::hasPermission(platform) ? "granted" : "notDetermined"}};
}
} // namespace

asio::awaitable<Reply> AudioCLI::checkAccessibilityPermission(const IncomingMessage&) {
    auto check = [&desktop = platform] { return accessibilityReply(desktop); };
    JsonValue reply = co_await onBlockingPool(check);
    co_return Reply::response(convertRecord(std::move(reply)));
}

asio::awaitable<Reply> AudioCLI::requestAccessibilityPermission(const IncomingMessage&) {
    auto request = [&desktop = platform] {
        BrowserTabDetector::requestPermission(desktop);
        return accessibilityReply(desktop);
    };
    JsonValue reply = co_await onBlockingPool(request);
    co_return Reply::response(convertRecord(std::move(reply)));
}

} // namespace vopra::cli

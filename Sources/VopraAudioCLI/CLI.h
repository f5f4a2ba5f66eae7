#pragma once
// AudioCLI: the command dispatcher and the state kept between commands. Every operation runs on its own
// strand, one at a time; a handler that waits for another component frees the strand meanwhile, so
// events can be written between a request and its reply.

#include "AACRecorder.h"
#include "AudioSession.h"
#include "AudioSessionMonitor.h"
#include "Concurrency.h"
#include "MicrophoneMonitor.h"
#include "Protocol.h"

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

namespace vopra::cli {

// A handler's answer; the dispatcher writes it, so every request gets exactly one reply.
struct Reply {
    static Reply response(JsonValue payload) { return Reply{false, std::move(payload), {}}; }
    static Reply error(std::string message) { return Reply{true, nullptr, std::move(message)}; }

    bool isError;
    JsonValue payload; // already converted
    std::string errorMessage;
    // Work that belongs right after the reply (the "recorded" event after "stop"), on the same strand.
    std::function<void()> afterReply;
};

class AudioCLI : public std::enable_shared_from_this<AudioCLI> {
public:
    // Every component the commands make talks to the system through `platform`.
    explicit AudioCLI(Platform platform);

    // Decodes one input line and handles it; never fails.
    asio::awaitable<void> handleMessage(std::string line);

    // End of input or a termination signal: stop whatever records, so nothing in progress is lost.
    asio::awaitable<void> shutdown();

    const Strand& executor() const { return strand; }

private:
    using Handler = asio::awaitable<Reply> (AudioCLI::*)(const IncomingMessage&);
    struct Route {
        Command command;
        Handler handler;
    };
    static const std::array<Route, commandCount> routes;

    asio::awaitable<void> handleOnStrand(std::string line);
    std::optional<IncomingMessage> decodeOrReject(const std::string& line);
    asio::awaitable<void> processCommand(const IncomingMessage& message);

    // Whole lines to stdout; any thread may write (the audio thread writes a buffer's events).
    static void send(const OutgoingMessage& message);
    static void sendResponse(const std::string& id, JsonValue convertedPayload);
    static void sendEvent(const std::string& type, JsonValue convertedData);
    static void sendError(const std::string& id, const std::string& message);

    void updateConfig(const SessionConfig& config);

    asio::awaitable<Reply> handlePing(const IncomingMessage&);
    asio::awaitable<Reply> handleSetConfig(const IncomingMessage&);
    asio::awaitable<Reply> handleGetStatus(const IncomingMessage&);
    asio::awaitable<Reply> handleStart(const IncomingMessage&);
    asio::awaitable<Reply> startSession(const IncomingMessage&);
    asio::awaitable<Reply> stopSession(const IncomingMessage&);
    // Stops the session and finishes the recordings; the files that exist, by "mic" / "sys".
    asio::awaitable<std::map<std::string, std::string>> finishSession();
    asio::awaitable<Reply> checkPermissions(const IncomingMessage&);
    asio::awaitable<Reply> requestPermissions(const IncomingMessage&);
    asio::awaitable<Reply> requestMicrophonePermission(const IncomingMessage&);
    asio::awaitable<Reply> requestSystemAudioPermission(const IncomingMessage&);
    asio::awaitable<Reply> listDevices(const IncomingMessage&);
    void registerSessionCallbacks(AudioSession::ProcessedBufferHandler& onBuffer,
                                  AudioSession::ErrorHandler& onError);
    // The recorders a session's buffers go to: those made with it, fixed for its life.
    struct SessionRecorders {
        std::shared_ptr<AACRecorder> mic;
        std::shared_ptr<AACRecorder> system;
    };
    // On the audio thread: a buffer's events, and its samples queued for its recorder.
    static void handleProcessedBuffer(const SessionRecorders& recorders,
                                      AudioSession::ProcessedBuffer processed);
    asio::awaitable<Reply> startMicMonitoring(const IncomingMessage&);
    asio::awaitable<Reply> stopMicMonitoring(const IncomingMessage&);
    asio::awaitable<Reply> getMicStatus(const IncomingMessage&);
    asio::awaitable<Reply> startAudioSessionMonitoring(const IncomingMessage&);
    asio::awaitable<Reply> stopAudioSessionMonitoring(const IncomingMessage&);
    asio::awaitable<Reply> getActiveRecordings(const IncomingMessage&);
    asio::awaitable<Reply> getFrontmostApp(const IncomingMessage&);
    asio::awaitable<Reply> checkBrowserMeetingTab(const IncomingMessage&);
    asio::awaitable<Reply> checkAccessibilityPermission(const IncomingMessage&);
    asio::awaitable<Reply> requestAccessibilityPermission(const IncomingMessage&);

    asio::awaitable<void> shutdownOnStrand();

    Strand strand;
    const Platform platform;
    int activeCommands = 0;
    bool shuttingDown = false;
    asio::steady_timer* commandsIdle = nullptr; // while shutdown waits for the command in progress
    std::shared_ptr<AudioSession> session;
    AudioSession::Config currentConfig = AudioSession::Config::standard;
    bool enableAACRecording = true;
    std::string sessionId;
    std::shared_ptr<AACRecorder> micRecorder;
    std::shared_ptr<AACRecorder> systemRecorder;
    std::shared_ptr<MicrophoneMonitor> micMonitor;
    std::shared_ptr<AudioSessionMonitor> audioSessionMonitor;
};

} // namespace vopra::cli

#include "AudioSessionMonitor.h"

#include "Output.h"
#include "Platform/Platform.h"
#include "Utf8.h"
#include "WallClock.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>

namespace vopra {

namespace {

bool isValidUTF8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        auto sequence = utf8SequenceAt(text, i);
        if (!sequence.wellFormed) return false;
        i += sequence.length;
    }
    return true;
}

// Judges each line alone and drops an invalid one whole. A last line without a line feed gains
// one, so "a\n", a line holding the byte FF, then "b" come out as "a\nb\n". Empty lines stay.
std::string validLines(std::string_view text) {
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        size_t stop = end == std::string_view::npos ? text.size() : end;
        auto line = text.substr(start, stop - start);
        if (isValidUTF8(line)) {
            out.append(line);
            out.push_back('\n');
        }
        start = stop + 1;
    }
    return out;
}

std::optional<int64_t> readInt64(std::string_view digits) {
    int64_t value = 0;
    auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || result.ec != std::errc() || result.ptr != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The run of characters that `accepts` after the first `label` followed by at least one of them. A plain
// scan rather than std::regex: its matcher recurses once per character and overflows the stack on a long
// line.
template <class Accepts>
std::optional<std::string_view> fieldAfter(std::string_view line, std::string_view label, Accepts accepts) {
    for (size_t at = line.find(label); at != std::string_view::npos; at = line.find(label, at + 1)) {
        size_t begin = at + label.size(), end = begin;
        while (end < line.size() && accepts(line[end]))
            ++end;
        if (end > begin) return line.substr(begin, end - begin);
    }
    return std::nullopt;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// "Name = <label>, <name>": the name runs from after the first comma to the first "(" and must not be
// empty; a later "Name = " is tried when one does not fit.
std::optional<std::string_view> nameField(std::string_view line) {
    constexpr std::string_view label = "Name = ";
    for (size_t at = line.find(label); at != std::string_view::npos; at = line.find(label, at)) {
        size_t begin = at + label.size();
        size_t comma = line.find(',', begin);
        // A later "Name = " would need a comma after it too, so without one here the search can
        // end.
        if (comma == std::string_view::npos) return std::nullopt;
        size_t nameBegin = comma + 1;
        // Without a "(" the subtraction gives a huge length, which `substr` cuts to the rest of
        // the line. "Name = x, Call(3)" yields " Call" with its leading blank; the caller trims
        // it.
        if (comma > begin && nameBegin < line.size() && line[nameBegin] != '(')
            return line.substr(nameBegin, line.find('(', nameBegin) - nameBegin);
        at = nameBegin; // every "Name = " before this comma ends at it as well
    }
    return std::nullopt;
}

bool contains(std::string_view line, std::string_view what) {
    return line.find(what) != std::string_view::npos;
}

} // namespace

// Returns everything up to the last line feed and keeps the rest for the next read: "ab\ncd"
// returns "ab\n", and a following "e\n" returns "cde\n". A multi-byte character split between
// reads is therefore whole again before the UTF-8 check. The result is also empty when every
// completed line was invalid.
std::string AudioSessionMonitor::LineAssembler::feed(std::string_view bytes) {
    std::lock_guard guard(lock);
    carry.append(bytes);
    auto lastNewline = carry.rfind('\n');
    if (lastNewline == std::string::npos) return {};
    std::string complete = carry.substr(0, lastNewline + 1);
    carry.erase(0, lastNewline + 1);
    return validLines(complete);
}

std::string AudioSessionMonitor::LineAssembler::flush() {
    std::lock_guard guard(lock);
    std::string rest;
    // The swap leaves `carry` empty, so a second flush returns nothing.
    rest.swap(carry);
    return validLines(rest);
}

const std::set<std::string>& AudioSessionMonitor::meetingAppBundles() {
    static const std::set<std::string> bundles = {
        "us.zoom.xos",
        "com.microsoft.teams",
        "com.microsoft.teams2",
        "com.google.Chrome",
        "com.google.Chrome.helper",
        "com.apple.Safari",
        "com.brave.Browser",
        "com.brave.Browser.helper",
        "org.mozilla.firefox",
        "org.mozilla.firefox.helper",
        "com.microsoft.edgemac",
        "com.slack.Slack",
        "com.tinyspeck.slackmacgap",
        "com.hnc.Discord",
        "com.cisco.webexmeetingsapp",
        "com.webex.meetingmanager",
        "com.gotomeeting.GoToMeeting",
        "com.logmein.gotomeeting",
        "com.ringcentral.glip",
        "com.vopra.app",
        "com.vopra.app.helper",
        // The same applications as Linux desktops name them.
        "us.zoom.Zoom",
        "com.microsoft.Edge",
        "com.discordapp.Discord",
        "com.discordapp.DiscordPTB",
        "com.discordapp.DiscordCanary",
        "com.github.IsmaelMartinez.teams_for_linux",
    };
    return bundles;
}

AudioSessionMonitor::AudioSessionMonitor(const Platform& platform)
    : strand(makeStrand(platform.deviceExecutor)), makeSource(platform.sessionReports),
      clock(platform.clock) {}

asio::awaitable<bool> AudioSessionMonitor::monitoring() {
    // A coroutine lambda reads its captures from the lambda object, not from its own frame, so
    // `body` is a named local that lives until the await ends. The other operations follow the
    // same pattern. The answer is also true while a failed launch waits for its retry.
    auto body = [this]() -> asio::awaitable<bool> { co_return isMonitoring; };
    co_return co_await runOn(strand, body);
}

asio::awaitable<std::vector<AudioSessionInfo>> AudioSessionMonitor::activeRecordings() {
    auto body = [this]() -> asio::awaitable<std::vector<AudioSessionInfo>> {
        std::vector<AudioSessionInfo> recordings;
        for (const auto& [id, info] : sessionStates) {
            // The table holds active sessions only, so this flag is the one filter needed. The
            // copies come out in order of session number.
            if (info.isRecording) recordings.push_back(info);
        }
        co_return recordings;
    };
    co_return co_await runOn(strand, body);
}

asio::awaitable<bool> AudioSessionMonitor::hasMeetingAppRecording() {
    auto body = [this]() -> asio::awaitable<bool> {
        for (const auto& [id, info] : sessionStates) {
            if (info.isRecording && meetingAppBundles().count(info.bundleIdentifier)) co_return true;
        }
        co_return false;
    };
    co_return co_await runOn(strand, body);
}

asio::awaitable<void> AudioSessionMonitor::startMonitoring(Callback callback) {
    auto body = [this, &callback]() -> asio::awaitable<void> {
        // A second start while monitoring changes nothing: the first callback stays and the new
        // one is dropped.
        if (isMonitoring) co_return;
        sessionCallback = std::move(callback);
        isMonitoring = true;
        startLogStream();
        printErr("[AudioSessionMonitor] Started monitoring audio sessions");
    };
    co_await runOn(strand, body);
}

asio::awaitable<void> AudioSessionMonitor::stopMonitoring() {
    auto body = [this]() -> asio::awaitable<void> {
        if (!isMonitoring) co_return;
        ++streamGeneration; // the ending stream's notice must find itself stale
        // Null when the last launch failed and its retry is still waiting; the new generation has
        // already made that retry stale.
        if (streamProcess) {
            streamProcess->terminate();
            streamProcess.reset();
        }
        isMonitoring = false;
        sessionCallback = nullptr;
        // With the table empty, the next start reports sessions still open as new ones.
        sessionStates.clear();
        printErr("[AudioSessionMonitor] Stopped monitoring audio sessions");
    };
    co_await runOn(strand, body);
}

void AudioSessionMonitor::startLogStream() {
    auto source = makeSource();
    uint64_t generation = ++streamGeneration;
    std::weak_ptr<AudioSessionMonitor> weak = weak_from_this();
    auto assembler = std::make_shared<LineAssembler>();
    Executor executor = strand;

    // Both handlers run on the source's threads; they only hand work to the strand, in arrival order.
    SessionReportSource::Handlers handlers;
    handlers.onLogOutput = [weak, assembler, executor](std::string_view bytes) {
        std::string lines = assembler->feed(bytes);
        if (lines.empty()) return;
        spawnDetached(
            executor, weak,
            [lines = std::move(lines)](std::shared_ptr<AudioSessionMonitor> self) -> asio::awaitable<void> {
                self->processLogOutput(lines);
                co_return;
            });
    };
    handlers.onReport = [weak, executor](const AudioSessionInfo& report) {
        spawnDetached(executor, weak,
                      [report](std::shared_ptr<AudioSessionMonitor> self) -> asio::awaitable<void> {
                          self->handleSessionUpdate(report);
                          co_return;
                      });
    };
    handlers.onListing = [weak, executor](const std::vector<AudioSessionInfo>& sessions) {
        spawnDetached(executor, weak,
                      [sessions](std::shared_ptr<AudioSessionMonitor> self) -> asio::awaitable<void> {
                          self->handleListing(sessions);
                          co_return;
                      });
    };
    handlers.onTermination = [weak, assembler, executor, generation] {
        std::string rest = assembler->flush();
        spawnDetached(executor, weak,
                      [rest = std::move(rest),
                       generation](std::shared_ptr<AudioSessionMonitor> self) -> asio::awaitable<void> {
                          if (!rest.empty()) self->processLogOutput(rest);
                          self->handleProcessTermination(generation);
                          co_return;
                      });
    };

    bool retries = source->retriesLaunch();
    if (const auto launched = source->launch(std::move(handlers)); !launched) {
        if (!launchFailing)
            printErr("[AudioSessionMonitor] Failed to start log stream: " + describe(launched.error()));
        if (retries) {
            launchFailing = true; // a long outage writes its failure once, not once per attempt
            scheduleRetry(generation);
        }
        return;
    }
    launchFailing = false;
    retryDelay = firstRetryDelay;
    streamProcess = std::move(source);
    printErr("[AudioSessionMonitor] Log stream started");
}

void AudioSessionMonitor::scheduleRetry(uint64_t generation) {
    auto delay = retryDelay;
    retryDelay = std::min(retryDelay * 2, maxRetryDelay);
    asio::co_spawn(strand, retryAfter(weak_from_this(), clock, generation, delay),
                   reportFailureOf("AudioSessionMonitor", "log stream retry"));
}

// Holds the monitor weakly while it sleeps: releasing the monitor must not wait for the retry.
asio::awaitable<void> AudioSessionMonitor::retryAfter(std::weak_ptr<AudioSessionMonitor> weak,
                                                      std::shared_ptr<Clock> clock, uint64_t generation,
                                                      std::chrono::nanoseconds delay) {
    // The clock comes in as its own `shared_ptr`, so the sleep needs nothing from the monitor.
    co_await clock->sleep(delay);
    auto self = weak.lock();
    // A stop, or a newer stream, since the failure makes this retry stale.
    if (!self || !self->isMonitoring || generation != self->streamGeneration) co_return;
    self->startLogStream();
}

void AudioSessionMonitor::handleListing(const std::vector<AudioSessionInfo>& sessions) {
    // A session held from before the stream began and missing now ended meanwhile; a listed one under the
    // same number but of another process is a new session (a restarted server numbers its streams anew).
    std::vector<AudioSessionInfo> vanished;
    for (const auto& entry : sessionStates) {
        const AudioSessionInfo& held =
            entry.second; // a lambda may not capture a structured binding (clang 14)
        auto listed = std::find_if(sessions.begin(), sessions.end(), [&](const AudioSessionInfo& session) {
            return session.sessionId == held.sessionId && session.pid == held.pid;
        });
        if (listed == sessions.end()) vanished.push_back(held);
    }
    double date = secondsSince1970();
    for (auto ended : vanished) {
        ended.isActive = ended.isPlaying = ended.isRecording = false;
        ended.timestamp = date;
        handleSessionUpdate(ended);
    }
    for (const auto& session : sessions)
        handleSessionUpdate(session);
}

void AudioSessionMonitor::handleProcessTermination(uint64_t generation) {
    printErr("[AudioSessionMonitor] Log stream process terminated");
    // After a stop or a newer launch the numbers differ, and resetting `streamProcess` would
    // destroy the wrong stream.
    if (generation != streamGeneration) return; // an older stream; the current one is not ours to touch
    streamProcess.reset();
    if (isMonitoring) {
        printErr("[AudioSessionMonitor] Restarting log stream...");
        // The restart is immediate; only a failed launch brings in the retry delay. The table is
        // kept across it, so the new stream's listing can show which sessions ended in between.
        startLogStream();
    }
}

void AudioSessionMonitor::processLogOutput(std::string_view text) {
    for (const auto& info : parseLogOutput(text, secondsSince1970()))
        handleSessionUpdate(info);
}

std::vector<AudioSessionInfo> AudioSessionMonitor::parseLogOutput(std::string_view text, double date) {
    std::vector<AudioSessionInfo> reports;
    size_t start = 0;
    // With `<=`, text ending in a line feed gives one last empty piece, which is skipped. After a
    // last line without one, `start` becomes size + 1 and ends the loop.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        size_t stop = end == std::string_view::npos ? text.size() : end;
        auto piece = text.substr(start, stop - start);
        start = stop + 1;
        if (piece.empty()) continue;
        if (!contains(piece, "MXCoreSession")) continue;
        if (!contains(piece, "beginInterruption") && !contains(piece, "endInterruption") &&
            !contains(piece, "updateIsRecording"))
            continue;
        // A marked line that lacks a required field is dropped and the lines after it are still
        // read.
        if (auto info = parseSessionInfo(piece, date)) reports.push_back(std::move(*info));
    }
    return reports;
}

std::optional<AudioSessionInfo> AudioSessionMonitor::parseSessionInfo(std::string_view line, double date) {
    AudioSessionInfo info;
    auto session = fieldAfter(line, "ID: ", isDigit);
    if (!session) return std::nullopt;
    auto sessionId = readInt64(*session);
    if (!sessionId) return std::nullopt;
    info.sessionId = *sessionId;

    auto pidText = fieldAfter(line, "PID = ", isDigit);
    if (!pidText) return std::nullopt;
    auto pid = readInt64(*pidText);
    if (!pid) return std::nullopt;
    info.pid = *pid;

    // The bundle runs to a comma, a ">" or the end of the line, blanks included, hence the trim.
    auto bundle = fieldAfter(line, "BundleID = ", [](char c) { return c != ',' && c != '>'; });
    if (!bundle) return std::nullopt;
    info.bundleIdentifier = std::string(trimBlanks(*bundle));

    // The bundle stands in as the name when the line has no usable name field.
    info.appName = info.bundleIdentifier;
    if (auto name = nameField(line)) info.appName = std::string(trimBlanks(*name));
    // A flag that is absent or has another value counts as false, so a line without "Active = YES"
    // removes its session from the table.
    info.isActive = contains(line, "Active = YES");
    info.isPlaying = contains(line, "Playing = YES");
    info.isRecording = contains(line, "Recording = YES");
    info.timestamp = date;
    return info;
}

void AudioSessionMonitor::handleSessionUpdate(const AudioSessionInfo& info) {
    auto existing = sessionStates.find(info.sessionId);
    // Decided before the table changes, since the erase below invalidates `existing`. A number not
    // in the table counts as changed, so a new session is reported even when it does not record.
    bool unchanged = existing != sessionStates.end() && existing->second.isRecording == info.isRecording;
    if (info.isActive) {
        // Stored even when nothing is reported, so a change of name or playing state still reaches
        // the table.
        sessionStates[info.sessionId] = info;
    } else if (existing != sessionStates.end()) {
        sessionStates.erase(existing);
    }
    // The callback runs after the table is updated, and is empty once monitoring has stopped. An
    // ending session that was not recording leaves without a call: its flag is false before and
    // after.
    if (!unchanged && sessionCallback) sessionCallback(info);
}

} // namespace vopra

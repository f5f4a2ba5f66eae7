// The log tool's output in arbitrary reads: the input's tail picks where the text is cut, the rest is the
// text. However it is cut, the lines that reach the parser and the reports made from them must be the
// same as for one read of the whole text. Each short line is also parsed by the regular expressions the
// parser used to be written with, which overflowed the stack on long lines; both must agree.

#include "AudioSessionMonitor.h"
#include "FuzzCheck.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <regex>

using namespace vopra;
using vopra::fuzz::requireThat;

namespace {

std::string assemble(std::string_view text, const std::vector<size_t>& cuts) {
    AudioSessionMonitor::LineAssembler assembler;
    std::string lines;
    size_t from = 0;
    for (size_t cut : cuts) {
        lines += assembler.feed(text.substr(from, cut - from));
        from = cut;
    }
    lines += assembler.feed(text.substr(from));
    return lines + assembler.flush();
}

bool isUTF8(const std::string& text) {
    try {
        (void)nlohmann::json(text).dump(); // throws on bytes that are not UTF-8
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

// The former parser, kept as the reference for lines short enough for std::regex.
std::optional<AudioSessionInfo> referenceParse(const std::string& line) {
    static const std::regex sessionField(R"(ID: (\d+))");
    static const std::regex pidField(R"(PID = (\d+))");
    static const std::regex bundleField(R"(BundleID = ([^,>]+))");
    static const std::regex nameField(R"(Name = [^,]+,(\s*[^(]+))");
    auto number = [](const std::string& digits) -> std::optional<int64_t> {
        int64_t value = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        return value;
    };
    auto trim = [](std::string text) {
        text.erase(0, text.find_first_not_of(" \t"));
        text.erase(text.find_last_not_of(" \t") + 1);
        return text;
    };
    std::smatch session, pid, bundle, name;
    if (!std::regex_search(line, session, sessionField) || !std::regex_search(line, pid, pidField) ||
        !std::regex_search(line, bundle, bundleField))
        return std::nullopt;
    auto sessionId = number(session[1]), processId = number(pid[1]);
    if (!sessionId || !processId) return std::nullopt;
    AudioSessionInfo info{*sessionId, *processId, trim(bundle[1]), trim(bundle[1])};
    if (std::regex_search(line, name, nameField)) info.appName = trim(name[1]);
    info.isActive = line.find("Active = YES") != std::string::npos;
    info.isPlaying = line.find("Playing = YES") != std::string::npos;
    info.isRecording = line.find("Recording = YES") != std::string::npos;
    info.timestamp = 1.0;
    return info;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    std::vector<size_t> cuts(provider.ConsumeIntegralInRange<size_t>(0, 8));
    for (auto& cut : cuts)
        cut = provider.ConsumeIntegral<uint16_t>();
    std::string text = provider.ConsumeRemainingBytesAsString();
    for (auto& cut : cuts)
        cut %= text.size() + 1;
    std::sort(cuts.begin(), cuts.end());

    std::string whole = assemble(text, {});
    std::string pieces = assemble(text, cuts);
    requireThat(pieces == whole, "cutting the reads does not change the lines");
    requireThat(isUTF8(whole), "only UTF-8 lines reach the parser");
    requireThat(whole.empty() || whole.back() == '\n', "every line ends with its line feed");

    auto reports = AudioSessionMonitor::parseLogOutput(whole, 1.0);
    size_t lines = size_t(std::count(whole.begin(), whole.end(), '\n'));
    requireThat(reports.size() <= lines, "at most one report per line");
    for (size_t start = 0, end; (end = whole.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = whole.substr(start, end - start);
        if (line.size() <= 2048)
            requireThat(AudioSessionMonitor::parseSessionInfo(line, 1.0) == referenceParse(line),
                        "the parser agrees with its former regular expressions");
    }
    for (const auto& report : reports) {
        requireThat(report.sessionId >= 0 && report.pid >= 0, "numbers are read from digits only");
        requireThat(report.timestamp == 1.0, "reports carry the time of their read");
        requireThat(report.bundleIdentifier.find('\n') == std::string::npos, "a report comes from one line");
    }
    return 0;
}

#pragma once
// Does a running web browser show a web-meeting page right now? Walks the windows of the known browsers
// through the accessibility port, reads each window's page address (its document, or for some browsers
// the address bar in its tree) and title, and tests them against the meeting rules; the first window that
// matches wins.
//
// A browser that does not answer in time (a read gives kApplicationNotAnswering) is asked nothing more in
// that check and named in one line; the check goes on with the next browser.
//
// Stateless: every operation runs synchronously on the caller's thread and may be called from any thread.
// The tables are built once, on first use. Diagnostics go to standard error.

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vopra {

struct Platform;

struct BrowserMeetingTab {
    std::optional<std::string> url; // present only when an address rule matched
    std::string title;
    std::string browser;

    friend bool operator==(const BrowserMeetingTab&, const BrowserMeetingTab&) = default;
};

// JSON form: "url" (left out when absent), "title", "browser", in that order. Reading throws
// nlohmann::json::exception when "title" or "browser" is missing or not a string.
template <class BasicJson> void to_json(BasicJson& j, const BrowserMeetingTab& tab) {
    j = BasicJson::object();
    if (tab.url) j["url"] = *tab.url;
    j["title"] = tab.title;
    j["browser"] = tab.browser;
}

template <class BasicJson> void from_json(const BasicJson& j, BrowserMeetingTab& tab) {
    auto url = j.find("url");
    if (url != j.end() && !url->is_null())
        tab.url = url->template get<std::string>();
    else
        tab.url.reset();
    tab.title = j.at("title").template get<std::string>();
    tab.browser = j.at("browser").template get<std::string>();
}

namespace BrowserTabDetector {

// A platform name and its test; the test lowercases its input itself.
struct MeetingRule {
    std::string platform;
    std::function<bool(std::string_view)> matches;
};

// Application identifier → display name.
const std::map<std::string, std::string>& knownBrowsers();
// Browsers whose address bar is searched when a window has no document address.
const std::set<std::string>& addressBarBrowsers();
// Roles the address-bar search never enters.
const std::set<std::string>& skippedRoles();
// Ordered rule tables; the first rule that matches decides.
const std::vector<MeetingRule>& meetingURLPatterns();
const std::vector<MeetingRule>& meetingTitlePatterns();

// The platform name of the first rule in `rules` that matches `text`, or nothing.
std::optional<std::string> firstMatch(const std::vector<MeetingRule>& rules, std::string_view text);

// Full Unicode lowercasing of UTF-8 text; bytes that are not valid UTF-8 are kept as they are.
std::string lowercased(std::string_view text);

// Whether this process is trusted for accessibility, without prompting.
bool hasPermission(const Platform& platform);
// Asks for trust with the system's prompt; the answer is the trust at the moment of the call.
bool requestPermission(const Platform& platform);
// The first meeting tab of the running known browsers, in workspace order, or nothing.
std::optional<BrowserMeetingTab> detectMeetingTab(const Platform& platform);

} // namespace BrowserTabDetector
} // namespace vopra

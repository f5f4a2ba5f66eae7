#include "BrowserTabDetector.h"

#include "Output.h"
#include "Platform/Platform.h"
#include "Utf8.h"

#include <chrono>
#include <cstdint>
#include <cwctype>
#include <locale.h>
#include <wctype.h>

namespace vopra::BrowserTabDetector {

namespace {

// Meeting hosts, from the services' public web addresses.
constexpr std::string_view googleMeetHost = "meet.google.com";
// A bare domain also matches its subdomains, as the rules search for substrings. The hosts are in
// lower case because the rules see lowercased text.
constexpr std::string_view zoomHost = "zoom.us";
constexpr std::string_view teamsWorkHost = "teams.microsoft.com";
constexpr std::string_view teamsPersonalHost = "teams.live.com";
constexpr std::string_view webexHost = "webex.com";
constexpr std::string_view goToShortLinkHost = "gotomeet.me";
constexpr std::string_view goToWebHost = "goto.com";
constexpr std::string_view goToWebAppHost = "app.gotomeeting.com";
constexpr std::string_view ringCentralHost = "ringcentral.com";
constexpr std::string_view ringCentralMeetingsHost = "meetings.ringcentral.com";
constexpr std::string_view blueJeansHost = "bluejeans.com";
constexpr std::string_view wherebyHost = "whereby.com";

// A window's direct children are at depth 0, so elements down to depth 7 are looked at.
constexpr int addressBarSearchDepth = 8;

#ifdef __linux__
// Trust here is the desktop's accessibility support: the AT-SPI bus reachable and its IsEnabled switch on.
// Browsers build their trees only when it was on at their start.
constexpr const char* permissionHint =
    "[BrowserTabDetector] Accessibility permission not granted. Switch on the desktop's accessibility "
    "support (AT-SPI), e.g. gsettings set org.gnome.desktop.interface toolkit-accessibility true, then "
    "restart the browsers.";
#else
constexpr const char* permissionHint = "[BrowserTabDetector] Accessibility permission not granted. Enable in "
                                       "System Settings > Privacy & Security > Accessibility.";
#endif

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
    for (auto part : parts)
        if (contains(text, part)) return true;
    return false;
}

bool startsWithAny(std::string_view text, std::initializer_list<std::string_view> prefixes) {
    for (auto prefix : prefixes)
        if (text.starts_with(prefix)) return true;
    return false;
}

std::string concat(std::string_view a, std::string_view b) {
    return std::string(a) + std::string(b);
}

std::string removingAll(std::string text, std::string_view part) {
    // The search goes on from the place of the last removal, so a match that starts before it and
    // arises from the joined text is left in. part must not be empty, or the loop would not end.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at))
        text.erase(at, part.size());
    return text;
}

// Wraps a test of lowercased text into a rule predicate.
MeetingRule rule(std::string platform, std::function<bool(std::string_view)> testLowercased) {
    // Each call makes its own lowercased copy, so callers may pass text in mixed case, while the
    // wrapped tests must spell their words in lower case.
    return {std::move(platform),
            [test = std::move(testLowercased)](std::string_view text) { return test(lowercased(text)); }};
}

// UTF-8 decoding of one code point at `at`; false for a malformed or truncated sequence.
bool decodeUtf8(std::string_view text, size_t& at, char32_t& codePoint) {
    const auto sequence = utf8SequenceAt(text, at);
    if (!sequence.wellFormed) return false;
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    static constexpr unsigned char leadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t value = byte(0) & leadBits[sequence.length];
    for (size_t i = 1; i < sequence.length; ++i)
        value = (value << 6) | (byte(i) & 0x3F);
    at += sequence.length;
    codePoint = value;
    return true;
}

// The reverse of decodeUtf8, but without checks: c must be a valid code point. 0x2013 falls in the
// three-byte range and gives E2 80 93.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// The program never sets a locale, so the Unicode case tables come from a private C.UTF-8 one.
locale_t unicodeLocale() {
    // Created on first use and kept for the life of the process. newlocale returns a null locale
    // when it cannot provide C.UTF-8, which lowercased allows for.
    static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return locale;
}

// --- attribute reads: a read counts only with code 0 and a value of the expected type ---

// One browser's tree in one check. The first read the browser does not answer in time ends the walk: nothing
// more is asked of it, so a hung browser costs the check one time limit, not one for every read.
struct Walk {
    const Platform& platform;
    bool notAnswering = false;
};

struct Read {
    AXError code = kAXErrorSuccess;
    AXAttributeValue value;
};

Read readAttribute(Walk& walk, const AXUIElementRef& element, const std::string& attribute) {
    Read read;
    if (walk.notAnswering) {
        read.code = kApplicationNotAnswering;
        return read;
    }
    read.code = AXUIElementCopyAttributeValue(walk.platform, element, attribute, read.value);
    walk.notAnswering = read.code == kApplicationNotAnswering;
    return read;
}

std::optional<std::string> stringAttribute(Walk& walk, const AXUIElementRef& element,
                                           const std::string& attribute) {
    auto read = readAttribute(walk, element, attribute);
    if (read.code != kAXErrorSuccess) return std::nullopt;
    if (auto* text = std::get_if<std::string>(&read.value)) return std::move(*text);
    return std::nullopt;
}

// Takes the read by reference because it moves the list out, so the read's value should not be
// used afterwards. nullopt means a failed or mistyped read, which differs from a successful read
// of an empty list.
std::optional<std::vector<AXUIElementRef>> elementsOf(Read& read) {
    if (read.code != kAXErrorSuccess) return std::nullopt;
    if (auto* elements = std::get_if<std::vector<AXUIElementRef>>(&read.value)) return std::move(*elements);
    return std::nullopt;
}

std::optional<std::vector<AXUIElementRef>> getChildren(Walk& walk, const AXUIElementRef& element) {
    auto read = readAttribute(walk, element, kAXChildrenAttribute);
    return elementsOf(read);
}

std::optional<std::string> getWindowTitle(Walk& walk, const AXUIElementRef& window) {
    return stringAttribute(walk, window, kAXTitleAttribute);
}

// Depth-first, pre-order search for the address bar's value below `element`.
std::optional<std::string> findAddressBar(Walk& walk, const AXUIElementRef& element, int depth,
                                          int maxDepth) {
    if (depth >= maxDepth) return std::nullopt;
    auto role = stringAttribute(walk, element, kAXRoleAttribute);
    if (role && (*role == "AXTextField" || *role == "AXComboBox")) {
        auto roleDescription =
            lowercased(stringAttribute(walk, element, kAXRoleDescriptionAttribute).value_or(""));
        auto identifier = lowercased(stringAttribute(walk, element, kAXIdentifierAttribute).value_or(""));
        bool isAddressBar = containsAny(roleDescription, {"address", "url", "location"}) ||
                            containsAny(identifier, {"address", "url", "omnibox"});
        if (isAddressBar) {
            auto value = stringAttribute(walk, element, kAXValueAttribute);
            if (value && contains(*value, ".")) {
                if (value->starts_with("http://") || value->starts_with("https://")) return value;
                return "https://" + *value;
            }
        }
    }
    if (role && skippedRoles().contains(*role)) return std::nullopt;
    if (auto children = getChildren(walk, element)) {
        for (const auto& child : *children)
            if (auto found = findAddressBar(walk, child, depth + 1, maxDepth)) return found;
    }
    return std::nullopt;
}

std::optional<std::string> windowAddress(Walk& walk, const AXUIElementRef& window,
                                         const std::string& bundleId) {
    auto document = readAttribute(walk, window, kAXDocumentAttribute);
    if (document.code == kAXErrorSuccess) {
        if (auto* address = std::get_if<std::string>(&document.value)) return std::move(*address);
    }
    if (!addressBarBrowsers().contains(bundleId)) return std::nullopt;
    auto children = getChildren(walk, window);
    if (!children) return std::nullopt;
    for (const auto& child : *children)
        if (auto address = findAddressBar(walk, child, 0, addressBarSearchDepth)) return address;
    return std::nullopt;
}

std::optional<BrowserMeetingTab> walkBrowser(Walk& walk, int32_t pid, const std::string& name,
                                             const std::string& bundleId) {
    auto application = AXUIElementCreateApplication(walk.platform, pid);
    auto windowsRead = readAttribute(walk, application, kAXWindowsAttribute);
    if (windowsRead.code == kAXErrorAPIDisabled) {
        printErr("[BrowserTabDetector] AX API disabled for " + name + " (PID " + std::to_string(pid) + ")");
        return std::nullopt;
    }
    auto windows = elementsOf(windowsRead);
    if (!windows) return std::nullopt;
    printErr("[BrowserTabDetector]   " + name + ": " + std::to_string(windows->size()) + " window(s)");

    for (const auto& window : *windows) {
        if (walk.notAnswering) break;
        auto address = windowAddress(walk, window, bundleId);
        if (address && !address->empty()) {
            printErr("[BrowserTabDetector]   " + name + " window URL: " + *address);
            if (firstMatch(meetingURLPatterns(), *address))
                return BrowserMeetingTab{*address, getWindowTitle(walk, window).value_or("Unknown"), name};
        }
        auto title = getWindowTitle(walk, window);
        if (title && !title->empty()) {
            printErr("[BrowserTabDetector]   " + name + " window title: \"" + *title + "\"");
            if (firstMatch(meetingTitlePatterns(), *title))
                return BrowserMeetingTab{std::nullopt, *title, name};
        }
    }
    return std::nullopt;
}

std::optional<BrowserMeetingTab> checkBrowser(const Platform& platform, int32_t pid, const std::string& name,
                                              const std::string& bundleId) {
    Walk walk{platform};
    auto tab = walkBrowser(walk, pid, name, bundleId);
    if (!tab && walk.notAnswering)
        printErr("[BrowserTabDetector] " + name + " (PID " + std::to_string(pid) +
                 ") did not answer in time; left out of this check");
    return tab;
}

using SteadyTime = std::chrono::steady_clock::time_point;

std::string millisecondsSince(SteadyTime start) {
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return std::to_string(elapsed.count());
}

} // namespace

std::string lowercased(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    locale_t locale = unicodeLocale();
    for (size_t at = 0; at < text.size();) {
        char32_t c;
        if (!decodeUtf8(text, at, c)) {
            // A malformed byte is copied unchanged and decoding starts again at the next one, so
            // bad input neither stalls the loop nor gets lost.
            out += text[at++];
            continue;
        }
        if (c < 0x80) {
            // ASCII is handled without the locale, so the rules' ASCII words still match when the
            // locale could not be created.
            out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c);
        } else if (c == 0x0130) {
            // The one unconditional mapping to two code points: I with dot above.
            out += "i\xCC\x87";
        } else {
            // Without the locale, other letters stay as they are. The lower-case form may take a
            // different number of bytes, so offsets into the input do not carry over to the
            // result.
            appendUtf8(out, locale ? char32_t(towlower_l(wint_t(c), locale)) : c);
        }
    }
    return out;
}

// The keys are the application identifiers that detectMeetingTab looks up, the values the names
// used in logs and results. Edge and Opera have two identifiers each under one name.
const std::map<std::string, std::string>& knownBrowsers() {
    static const std::map<std::string, std::string> browsers = {
        {"com.google.Chrome", "Chrome"},
        {"com.apple.Safari", "Safari"},
        {"company.thebrowser.Browser", "Arc"},
        {"com.brave.Browser", "Brave"},
        {"com.microsoft.edgemac", "Edge"},
        {"org.mozilla.firefox", "Firefox"},
        {"com.vivaldi.Vivaldi", "Vivaldi"},
        {"com.operasoftware.Opera", "Opera"},
        // The Linux identifiers that differ from the ones above.
        {"org.chromium.Chromium", "Chromium"},
        {"com.microsoft.Edge", "Edge"},
        {"com.opera.Opera", "Opera"},
    };
    return browsers;
}

const std::set<std::string>& addressBarBrowsers() {
    static const std::set<std::string> browsers = {
        "com.google.Chrome",     "company.thebrowser.Browser", "com.brave.Browser",
        "com.microsoft.edgemac", "com.vivaldi.Vivaldi",        "com.operasoftware.Opera",
        "org.chromium.Chromium", "com.microsoft.Edge",         "com.opera.Opera",
    };
    return browsers;
}

// findAddressBar does not go below these roles. Adding one that can enclose a toolbar would hide
// the address bar from it.
const std::set<std::string>& skippedRoles() {
    static const std::set<std::string> roles = {
        "AXWebArea", "AXStaticText", "AXImage", "AXButton", "AXCheckBox", "AXRadioButton",
        "AXLink",    "AXCell",       "AXRow",   "AXColumn", "AXTable",    "AXList",
    };
    return roles;
}

// Built once, on first use. firstMatch returns the first rule that holds, so the order decides the
// platform name when an address fits two.
const std::vector<MeetingRule>& meetingURLPatterns() {
    static const std::vector<MeetingRule> rules = {
        rule("Google Meet",
             [](std::string_view url) {
                 auto hostSlash = concat(googleMeetHost, "/");
                 if (!contains(url, hostSlash)) return false;
                 // Without the scheme the start page is just the host and a slash, which is turned
                 // down, while a meeting code after the slash lets the address pass.
                 auto rest = removingAll(removingAll(std::string(url), "https://"), "http://");
                 return rest != hostSlash && rest != googleMeetHost; // the bare start page does not count
             }),
        rule("Zoom",
             [](std::string_view url) {
                 // A path part is needed, so ordinary pages on the same host do not count.
                 return containsAny(
                     url, {concat(zoomHost, "/j/"), concat(zoomHost, "/wc/"), concat(zoomHost, "/s/")});
             }),
        rule("Teams",
             [](std::string_view url) {
                 // The work host needs "/meeting" somewhere in the address as well; the personal
                 // host is enough by itself.
                 return (contains(url, teamsWorkHost) && contains(url, "/meeting")) ||
                        contains(url, teamsPersonalHost);
             }),
        rule("Webex",
             [](std::string_view url) {
                 return containsAny(url, {concat(webexHost, "/meet/"), concat(webexHost, "/join/"),
                                          concat(webexHost, "/wbxmjs/")});
             }),
        rule("GoTo",
             [](std::string_view url) {
                 return containsAny(
                     url, {concat(goToShortLinkHost, "/"), concat(goToWebHost, "/meeting/"), goToWebAppHost});
             }),
        rule("RingCentral",
             [](std::string_view url) {
                 return contains(url, concat(ringCentralHost, "/j/")) ||
                        contains(url, ringCentralMeetingsHost);
             }),
        rule("BlueJeans",
             [](std::string_view url) {
                 // Host and path part are tested separately, so other text may stand between them.
                 return contains(url, concat(blueJeansHost, "/")) && containsAny(url, {"/j/", "/meeting/"});
             }),
        rule("Whereby", [](std::string_view url) { return contains(url, concat(wherebyHost, "/")); }),
    };
    return rules;
}

const std::vector<MeetingRule>& meetingTitlePatterns() {
    static const std::vector<MeetingRule> rules = {
        rule("Google Meet",
             [](std::string_view title) {
                 // The dash may be a hyphen, an en dash or an em dash, so each form is listed.
                 // "meet -" counts only at the start, or a title such as "Weekly meet - notes"
                 // would match.
                 return containsAny(title, {"- google meet", "\u2013 google meet", "\u2014 google meet"}) ||
                        startsWithAny(title, {"meet -", "meet \u2013", "meet \u2014"});
             }),
        rule("Zoom",
             [](std::string_view title) {
                 return containsAny(title, {"zoom meeting", "zoom webinar"});
             }),
        rule("Teams", [](std::string_view title) { return contains(title, "| microsoft teams"); }),
        rule("Webex",
             [](std::string_view title) {
                 // The dash or the word "meeting" is required, so a page that merely mentions the
                 // name does not match.
                 return containsAny(title, {"- webex", "\u2013 webex", "\u2014 webex", "webex meeting"});
             }),
        rule("GoTo",
             [](std::string_view title) {
                 return containsAny(title, {"goto meeting", "gotomeeting", "goto webinar", "gotowebinar"});
             }),
        rule("RingCentral",
             [](std::string_view title) {
                 return containsAny(title, {"ringcentral meet", "- ringcentral", "\u2013 ringcentral",
                                            "\u2014 ringcentral"});
             }),
        rule("BlueJeans", [](std::string_view title) { return contains(title, "bluejeans"); }),
        rule("Whereby", [](std::string_view title) { return contains(title, "whereby"); }),
    };
    return rules;
}

std::optional<std::string> firstMatch(const std::vector<MeetingRule>& rules, std::string_view text) {
    for (const auto& candidate : rules)
        if (candidate.matches(text)) return candidate.platform;
    return std::nullopt;
}

bool hasPermission(const Platform& platform) {
    return AXIsProcessTrusted(platform);
}

bool requestPermission(const Platform& platform) {
    return AXIsProcessTrustedWithOptions(platform, true);
}

std::optional<BrowserMeetingTab> detectMeetingTab(const Platform& platform) {
    auto start = std::chrono::steady_clock::now();
    // Checked before the scan because the window reads depend on this trust; without it the hint
    // is printed and no browser is touched.
    if (!AXIsProcessTrusted(platform)) {
        printErr(permissionHint);
        return std::nullopt;
    }

    struct Browser {
        int32_t pid;
        std::string name;
        std::string bundleId;
    };
    std::vector<Browser> browsers;
    for (const auto& application : platform.workspace->runningApplications()) {
        if (!application.bundleIdentifier) continue;
        auto known = knownBrowsers().find(*application.bundleIdentifier);
        if (known == knownBrowsers().end()) continue;
        // Copies what the scan needs, taking the name from knownBrowsers and not from the
        // application.
        browsers.push_back({application.processIdentifier, known->second, known->first});
    }
    if (browsers.empty()) {
        printErr("[BrowserTabDetector] No known browsers running (" + millisecondsSince(start) + "ms)");
        return std::nullopt;
    }

    std::string names;
    for (const auto& browser : browsers)
        names += (names.empty() ? "" : ", ") + browser.name;
    printErr("[BrowserTabDetector] Checking " + std::to_string(browsers.size()) + " browser(s): " + names);

    // A browser with no match or a failed read does not stop the loop, but the first hit does, so
    // later browsers are then not read.
    for (const auto& browser : browsers) {
        auto browserStart = std::chrono::steady_clock::now();
        if (auto tab = checkBrowser(platform, browser.pid, browser.name, browser.bundleId)) {
            printErr("[BrowserTabDetector] Meeting tab found in " + browser.name + " (" +
                     millisecondsSince(start) + "ms): \"" + tab->title + "\"" +
                     (tab->url ? " url=" + *tab->url : ""));
            return tab;
        }
        // This time covers one browser, whereas the messages for a hit and for an empty scan count
        // from the start of the whole call.
        printErr("[BrowserTabDetector] No meeting tab in " + browser.name + " (" +
                 millisecondsSince(browserStart) + "ms)");
    }
    printErr("[BrowserTabDetector] No meeting tab found in any browser (" + millisecondsSince(start) + "ms)");
    return std::nullopt;
}

} // namespace vopra::BrowserTabDetector

/*
 * Checks how a meeting tab is found in running browsers, first through the text rules alone and
 * then through whole searches over a simulated desktop tree. A test builds applications and
 * windows, wraps them as a Platform, and runs the detector on it. It then checks up to three
 * things: the tab returned, the lines written to the error stream, and the desktop's log of reads.
 * The read log matters as much as the result, because much of the detector's contract is about
 * what it must not ask. Nodes are found in that log by the label they were made with, so labels
 * have to stay distinct within a desktop.
 */
#include "BrowserTabDetector.h"

#include "Output.h"
#include "Platform/Facade/FacadeAccessibility.h"
#include "Platform/Platform.h"
#include "Platform/Simulated/SimulatedDesktopTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>

namespace vopra {
// Readable failures.
void PrintTo(const BrowserMeetingTab& tab, std::ostream* os) {
    *os << nlohmann::ordered_json(tab).dump();
}
} // namespace vopra

using namespace vopra;

namespace {

using Tab = BrowserMeetingTab;

// --- rule tables ---

struct RuleCase {
    const char* text;
    std::optional<std::string> platform; // the first rule that matches, or none
};

TEST(MeetingRules, AddressesMatchTheFirstFittingRule) {
    // Rows come in near pairs that mark where a rule ends: zoom.us needs /j/, /wc/ or /s/, so
    // /pricing misses, and bluejeans.com needs /j/ or /meeting/, so a bare number misses. The
    // upper-case rows show that matching ignores case, and the rows without a scheme show that a
    // rule does not depend on one.
    const RuleCase cases[] = {
        {"https://meet.google.com/abc-defg-hij", "Google Meet"},
        {"meet.google.com/abc-defg-hij?authuser=0", "Google Meet"},
        {"HTTPS://MEET.GOOGLE.COM/ABC-DEFG-HIJ", "Google Meet"},
        // The start page, with or without scheme or final slash, is not a meeting.
        {"https://meet.google.com/", std::nullopt},
        {"http://meet.google.com/", std::nullopt},
        {"meet.google.com/", std::nullopt},
        {"https://meet.google.com", std::nullopt},
        {"HTTPS://Meet.Google.com/", std::nullopt},
        {"https://us02web.zoom.us/j/85551234567?pwd=abc", "Zoom"},
        {"https://zoom.us/wc/85551234567/join", "Zoom"},
        {"https://zoom.us/s/85551234567", "Zoom"},
        {"https://zoom.us/pricing", std::nullopt},
        {"https://teams.microsoft.com/v2/", std::nullopt},
        {"https://teams.microsoft.com/_#/meetingOptions/abc", "Teams"},
        {"https://teams.live.com/", "Teams"},
        {"https://acme.webex.com/meet/jdoe", "Webex"},
        {"https://acme.webex.com/join/jdoe", "Webex"},
        {"https://acme.webex.com/wbxmjs/joinservice/sites/acme", "Webex"},
        {"https://www.webex.com/pricing", std::nullopt},
        {"https://gotomeet.me/jdoe", "GoTo"},
        {"https://app.goto.com/meeting/123456789", "GoTo"},
        {"https://app.gotomeeting.com/?meetingId=123456789", "GoTo"},
        {"https://www.goto.com/pricing", std::nullopt},
        {"https://v.ringcentral.com/j/1234567890", "RingCentral"},
        {"https://meetings.ringcentral.com/", "RingCentral"},
        {"https://www.ringcentral.com/office", std::nullopt},
        {"https://bluejeans.com/j/123456789", "BlueJeans"},
        {"https://bluejeans.com/meeting/abc", "BlueJeans"},
        {"https://bluejeans.com/123456789", std::nullopt},
        {"https://whereby.com/team-room", "Whereby"},
        {"https://example.com/", std::nullopt},
        {"", std::nullopt},
        // Table order decides when two rules fit.
        {"https://meet.google.com/abc-defg-hij?next=zoom.us/j/1", "Google Meet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(BrowserTabDetector::firstMatch(BrowserTabDetector::meetingURLPatterns(), c.text),
                  c.platform);
    }
}

TEST(MeetingRules, TitlesMatchTheFirstFittingRule) {
    // A product name alone is mostly not enough, since its start page carries the same title:
    // "Zoom", "Webex" and "Google Meet" all miss. Hyphen, en dash and em dash are accepted alike
    // as separators. "Team meet - later" misses because "meet -" counts only at the start of the
    // title. The last row fits both Zoom and Google Meet, and table order gives it to Google Meet.
    const RuleCase cases[] = {
        {"Weekly sync - Google Meet", "Google Meet"},
        {"Weekly sync \u2013 Google Meet", "Google Meet"},
        {"Weekly sync \u2014 Google Meet - Chromium", "Google Meet"},
        {"Meet - abc-defg-hij", "Google Meet"},
        {"MEET \u2013 abc-defg-hij", "Google Meet"},
        {"meet \u2014 abc-defg-hij", "Google Meet"},
        {"Google Meet", std::nullopt},
        {"Meeting notes - Docs", std::nullopt},
        {"Team meet - later", std::nullopt},
        {"Zoom Meeting", "Zoom"},
        {"Q3 results - ZOOM WEBINAR", "Zoom"},
        {"Zoom", std::nullopt},
        {"Standup | Microsoft Teams", "Teams"},
        {"Microsoft Teams", std::nullopt},
        {"Personal Room - Webex", "Webex"},
        {"Personal Room \u2014 Webex", "Webex"},
        {"Webex Meeting", "Webex"},
        {"Webex", std::nullopt},
        {"GoTo Meeting", "GoTo"},
        {"GoToMeeting", "GoTo"},
        {"GoTo Webinar", "GoTo"},
        {"GoToWebinar", "GoTo"},
        {"RingCentral Meetings", "RingCentral"},
        {"Call \u2013 RingCentral", "RingCentral"},
        {"RingCentral", std::nullopt},
        {"BlueJeans Network", "BlueJeans"},
        {"Room | Whereby", "Whereby"},
        {"\u00DCBERSICHT \u2013 GOOGLE MEET", "Google Meet"},
        {"Weather", std::nullopt},
        {"Zoom Meeting - Google Meet", "Google Meet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(BrowserTabDetector::firstMatch(BrowserTabDetector::meetingTitlePatterns(), c.text),
                  c.platform);
    }
}

TEST(MeetingRules, LowercasingCoversUnicodeAndKeepsBrokenBytes) {
    // The result may differ in length from the input: the three-byte Kelvin sign becomes the
    // single byte "k", while U+0130 grows from two bytes to three. Offsets found in lowercased
    // text therefore do not carry over to the original. The literals with \xFF and \xC3 are split
    // because a hex escape swallows every hex digit after it, so "\xFFB" would be read as one
    // escape.
    const std::pair<const char*, const char*> cases[] = {
        {"ZOOM Meeting", "zoom meeting"},
        {"\u00C4\u00D6\u00DC \u0391\u0392", "\u00E4\u00F6\u00FC \u03B1\u03B2"},
        {"\u212A", "k"},       // Kelvin sign
        {"\u0130", "i\u0307"}, // I with dot above becomes two code points
        {"A\xFF"
         "B\xC3",
         "a\xFF"
         "b\xC3"}, // not UTF-8: kept byte for byte
        {"\xC1\x81 \xED\xA0\x80 \xF4\x90\x80\x80",
         "\xC1\x81 \xED\xA0\x80 \xF4\x90\x80\x80"}, // overlong A, a surrogate, above U+10FFFF
        {"\u2014 \u2013", "\u2014 \u2013"},
    };
    for (auto [input, expected] : cases) {
        // Some inputs are deliberately invalid UTF-8, so a failure message may show odd
        // characters.
        SCOPED_TRACE(input);
        EXPECT_EQ(BrowserTabDetector::lowercased(input), expected);
    }
}

TEST(BrowserMeetingTabJson, WritesKeysInOrderAndLeavesOutAbsentUrl) {
    // ordered_json keeps the order in which keys are written, so this pins the writer's own order;
    // plain json would sort them.
    nlohmann::ordered_json withUrl = Tab{"https://zoom.us/j/1", "T", "Chrome"};
    EXPECT_EQ(withUrl.dump(), R"({"url":"https://zoom.us/j/1","title":"T","browser":"Chrome"})");
    // An absent address leaves the key out altogether instead of writing null.
    nlohmann::ordered_json withoutUrl = Tab{std::nullopt, "T", "Firefox"};
    EXPECT_EQ(withoutUrl.dump(), R"({"title":"T","browser":"Firefox"})");

    // Reading mirrors writing: a missing url gives an empty optional, while a missing title,
    // below, is an error.
    EXPECT_EQ(nlohmann::json::parse(R"({"title":"T","browser":"Arc"})").get<Tab>(),
              (Tab{std::nullopt, "T", "Arc"}));
    EXPECT_EQ(withUrl.get<Tab>(), (Tab{"https://zoom.us/j/1", "T", "Chrome"}));
    EXPECT_THROW(nlohmann::json::parse(R"({"url":"u","browser":"Arc"})").get<Tab>(),
                 nlohmann::json::exception);
}

// --- detection over a simulated tree ---

std::shared_ptr<SimulatedNode> window(const std::string& label, std::optional<std::string> document,
                                      std::optional<std::string> title) {
    auto made = SimulatedNode::make(label, DesktopRole::frame);
    // An attribute that is not given stays unset, which is a different case from an empty string;
    // the tests below use both.
    if (document) made->documentAddress(*document);
    if (title) made->name(*title);
    return made;
}

// The role name and the identifier are the two texts by which an address bar is recognised; the
// value is what the bar shows.
std::shared_ptr<SimulatedNode> textField(const std::string& label, DesktopRole role,
                                         const std::string& roleName, const std::string& identifier,
                                         const std::string& value) {
    return SimulatedNode::make(label, role)->roleName(roleName)->identifier(identifier)->text(value);
}

// `leaf` nested under `levels` plain groups.
DesktopNodeRef nested(DesktopNodeRef leaf, int levels) {
    // Wraps from the inside out: group0 holds the leaf and the last group made is returned. With
    // zero levels the leaf itself comes back.
    for (int i = 0; i < levels; ++i)
        leaf = SimulatedNode::make("group" + std::to_string(i), DesktopRole::group)->children({leaf});
    return leaf;
}

// Answers as the facade does, except that the reads named here ("label.attribute") succeed with the value
// given, of a type the attribute never has: no desktop tree gives one, but the detector must take such a
// read as absent.
class Retyped final : public Accessibility {
public:
    // Holds a facade of its own over the same desktop, so reads that are not replaced still reach
    // the tree and its read log.
    Retyped(std::shared_ptr<SimulatedDesktop> desktop, std::map<std::string, AXAttributeValue> values)
        : facade(std::move(desktop)), values(std::move(values)) {}
    bool isProcessTrusted() override { return facade.isProcessTrusted(); }
    bool isProcessTrustedWithOptions(bool prompt) override {
        return facade.isProcessTrustedWithOptions(prompt);
    }
    AXUIElementRef createApplication(int32_t pid) override { return facade.createApplication(pid); }
    AXError copyAttributeValue(const AXUIElementRef& element, const std::string& attribute,
                               AXAttributeValue& value) override {
        // An element that is not backed by a simulated node has no label to look up and goes
        // straight to the facade.
        auto node = std::dynamic_pointer_cast<SimulatedNode>(FacadeAccessibility::nodeOf(element));
        auto found = node ? values.find(node->label + "." + attribute) : values.end();
        if (found == values.end()) return facade.copyAttributeValue(element, attribute, value);
        // Reports success together with the odd value, so the caller can notice only by checking
        // the type it received. The facade is not asked for this attribute.
        value = found->second;
        return kAXErrorSuccess;
    }

private:
    FacadeAccessibility facade;
    std::map<std::string, AXAttributeValue> values;
};

// One simulated desktop serves as both the accessibility tree and the list of running
// applications, so the two cannot disagree. The replacing layer is put in only when a test names
// reads to retype.
Platform desktopOf(const std::shared_ptr<SimulatedDesktop>& provider,
                   std::map<std::string, AXAttributeValue> retyped = {}) {
    std::shared_ptr<Accessibility> accessibility = std::make_shared<FacadeAccessibility>(provider);
    if (!retyped.empty()) accessibility = std::make_shared<Retyped>(provider, std::move(retyped));
    return Platform{.accessibility = accessibility, .workspace = provider};
}

class BrowserTabDetectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The hook captures the fixture, so TearDown has to take it out before the fixture is
        // destroyed; otherwise the next line written would reach a dead object.
        setOutputCaptureForTesting([this](OutputStream stream, std::string_view line) {
            std::lock_guard lock(linesMutex);
            (stream == OutputStream::err ? errLines : outLines).emplace_back(line);
        });
    }
    void TearDown() override { setOutputCaptureForTesting({}); }

    // The lines written so far, with every elapsed time shown as "Nms".
    std::vector<std::string> lines() {
        std::lock_guard lock(linesMutex);
        std::vector<std::string> normalised;
        for (const auto& line : errLines)
            normalised.push_back(std::regex_replace(line, std::regex(R"(\(\d+ms\))"), "(Nms)"));
        // Turns "(12ms)" into "(Nms)", so whole lines can be compared although the timings vary
        // from run to run.
        return normalised;
    }
    // Log entries read "label.query", as in "app12.frames". Include the dot when one node is
    // meant, because "app1" would also match "app12."; the bare "app" asks about any application.
    bool anyRead(const std::string& prefix) {
        auto reads = simulated->reads();
        return std::any_of(reads.begin(), reads.end(),
                           [&](const std::string& r) { return r.starts_with(prefix); });
    }

    std::shared_ptr<SimulatedDesktop> simulated = std::make_shared<SimulatedDesktop>();
    // Bound to the object above, so the pointer has to be declared first, and replacing the
    // pointer later would leave this reference on the old desktop.
    SimulatedDesktop& system = *simulated;
    std::mutex linesMutex;
    std::vector<std::string> errLines;
    std::vector<std::string> outLines;
};

TEST_F(BrowserTabDetectorTest, WithoutTrustNothingElseIsAsked) {
    system.setEnabled(false);
    // The window would match by address as well as by title, so an empty result can come only from
    // the missing trust.
    system.addApplication(7, "com.google.Chrome", {window("w", "https://zoom.us/j/1", "Zoom Meeting")});

    EXPECT_EQ(BrowserTabDetector::detectMeetingTab(desktopOf(simulated)), std::nullopt);
    // The whole log is compared: after the trust check neither the applications nor their windows
    // may be read.
    EXPECT_EQ(system.reads(), std::vector<std::string>{"isEnabled"});
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "[BrowserTabDetector] Accessibility permission not granted. Switch on the "
                           "desktop's accessibility support (AT-SPI), e.g. gsettings set "
                           "org.gnome.desktop.interface toolkit-accessibility true, then restart the "
                           "browsers."});
    EXPECT_TRUE(outLines.empty());
}

TEST_F(BrowserTabDetectorTest, PermissionRequestPromptsOnlyWhenUntrusted) {
    system.setEnabled(false);
    EXPECT_FALSE(BrowserTabDetector::hasPermission(desktopOf(simulated)));
    EXPECT_FALSE(BrowserTabDetector::requestPermission(desktopOf(simulated)));
    // Asking whether there is permission must not prompt; only the explicit request adds to the
    // count.
    EXPECT_EQ(system.enableRequests(), 1);

    system.setEnabled(true);
    EXPECT_TRUE(BrowserTabDetector::hasPermission(desktopOf(simulated)));
    EXPECT_TRUE(BrowserTabDetector::requestPermission(desktopOf(simulated)));
    // Still 1: a request made when trust is already there raises no second prompt.
    EXPECT_EQ(system.enableRequests(), 1);
}

TEST(BrowserTabDetectorFallback, WithoutAProviderThereIsNoTrustAndNoTab) {
    const Platform nothing;
    EXPECT_FALSE(BrowserTabDetector::hasPermission(nothing));
    EXPECT_EQ(BrowserTabDetector::detectMeetingTab(nothing), std::nullopt);
    // A default Platform still has a workspace object to call, one that reports no application in
    // front.
    EXPECT_EQ(nothing.workspace->frontmostApplication(), std::nullopt);
}

TEST_F(BrowserTabDetectorTest, UnknownApplicationsAreNotExamined) {
    auto meeting = [] {
        return std::vector<DesktopNodeRef>{window("w", "https://zoom.us/j/1", "Zoom Meeting")};
    };
    // Three ways to be unknown: no identifier, an identifier that is not listed, and a listed one
    // in the wrong case. Each has a window that would match if it were looked at.
    system.addApplication(1, std::nullopt, meeting());
    system.addApplication(2, "com.example.Editor", meeting());
    system.addApplication(3, "com.google.chrome", meeting()); // identifiers are compared exactly

    EXPECT_EQ(BrowserTabDetector::detectMeetingTab(desktopOf(simulated)), std::nullopt);
    // The identifier alone must rule an application out, before anything in its tree is read.
    EXPECT_FALSE(anyRead("app"));
    auto written = lines();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], "[BrowserTabDetector] No known browsers running (Nms)");
}

TEST_F(BrowserTabDetectorTest, WindowRulesDecideTheTab) {
    struct Case {
        const char* name;
        std::vector<DesktopNodeRef> windows;
        std::optional<Tab> expected;
        // The default lets rows without replaced reads leave this member out.
        std::map<std::string, AXAttributeValue> retyped = {};
    };
    auto unreadableTitle = window("w", "https://meet.google.com/abc-defg-hij", std::nullopt);
    // The read itself fails here, unlike the row where the title arrives with the wrong type; both
    // must end as "Unknown" when the address has matched.
    unreadableTitle->fail(DesktopQuery::name, TreeStatus::noValue);
    // An empty element list stands for a value of the wrong type, as titles and addresses are read
    // as strings.
    const AXAttributeValue noElements = std::vector<AXUIElementRef>{};

    // The url is filled only when the address itself matched: with example.com and a Zoom title,
    // the tab comes from the title and carries no url, although an address was read. Titles are
    // returned as read, not lowercased. In the start-page row neither rule fits, since the bare
    // title "Google Meet" is no match either. With a wrongly typed address the search falls back
    // to the title, which there is plain.
    const Case cases[] = {
        {"address wins over title",
         {window("w", "https://meet.google.com/abc-defg-hij", "Weekly - Zoom Meeting")},
         Tab{"https://meet.google.com/abc-defg-hij", "Weekly - Zoom Meeting", "Chrome"}},
        {"unreadable title",
         {unreadableTitle},
         Tab{"https://meet.google.com/abc-defg-hij", "Unknown", "Chrome"}},
        {"title of wrong type",
         {window("w", "https://zoom.us/j/9", "Zoom Meeting")},
         Tab{"https://zoom.us/j/9", "Unknown", "Chrome"},
         {{"w.AXTitle", noElements}}},
        {"address misses, title matches as read",
         {window("w", "https://example.com/", "Daily \u2013 ZOOM MEETING")},
         Tab{std::nullopt, "Daily \u2013 ZOOM MEETING", "Chrome"}},
        {"empty address, title matches",
         {window("w", "", "Standup | Microsoft Teams")},
         Tab{std::nullopt, "Standup | Microsoft Teams", "Chrome"}},
        {"second window",
         {window("a", "https://example.com/", "News"), window("b", std::nullopt, "Whereby")},
         Tab{std::nullopt, "Whereby", "Chrome"}},
        {"start page only", {window("w", "https://meet.google.com/", "Google Meet")}, std::nullopt},
        {"document of wrong type",
         {window("w", "https://zoom.us/j/9", "Plain page")},
         std::nullopt,
         {{"w.AXDocument", noElements}}},
        {"no windows", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own desktop, so windows from earlier rows cannot supply the match.
        auto fresh = std::make_shared<SimulatedDesktop>();
        fresh->addApplication(5, "com.google.Chrome", c.windows);
        EXPECT_EQ(BrowserTabDetector::detectMeetingTab(desktopOf(fresh, c.retyped)), c.expected);
    }
}

TEST_F(BrowserTabDetectorTest, FirstBrowserWithATabEndsTheSearchAndEveryStepIsReported) {
    // Firefox has a window but no meeting, Chrome has one, and Brave would have one too. Browsers
    // are taken in the order they were added, so the answer must be Chrome's.
    system.addApplication(10, "org.mozilla.firefox", {window("fx", "https://example.com/a", "Example")});
    system.addApplication(11, "com.google.Chrome",
                          {window("ch", "https://us02web.zoom.us/j/123", "Zoom - Chromium")});
    system.addApplication(12, "com.brave.Browser", {window("br", "https://zoom.us/j/456", "Zoom Meeting")});

    EXPECT_EQ(BrowserTabDetector::detectMeetingTab(desktopOf(simulated)),
              (Tab{"https://us02web.zoom.us/j/123", "Zoom - Chromium", "Chrome"}));
    // Brave is named in the list of browsers to check, yet neither the application nor its window
    // may be read once a tab is found.
    EXPECT_FALSE(anyRead("app12."));
    EXPECT_FALSE(anyRead("br."));
    // Misses are logged with address and title, while a match on the address goes straight to the
    // "found" line, with no separate line for the title. "Zoom - Chromium" fits no title rule, so
    // the address alone decided here.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "[BrowserTabDetector] Checking 3 browser(s): Firefox, Chrome, Brave",
                           "[BrowserTabDetector]   Firefox: 1 window(s)",
                           "[BrowserTabDetector]   Firefox window URL: https://example.com/a",
                           "[BrowserTabDetector]   Firefox window title: \"Example\"",
                           "[BrowserTabDetector] No meeting tab in Firefox (Nms)",
                           "[BrowserTabDetector]   Chrome: 1 window(s)",
                           "[BrowserTabDetector]   Chrome window URL: https://us02web.zoom.us/j/123",
                           "[BrowserTabDetector] Meeting tab found in Chrome (Nms): \"Zoom - Chromium\" "
                           "url=https://us02web.zoom.us/j/123",
                       }));
}

TEST_F(BrowserTabDetectorTest, TitleMatchIsReportedWithoutUrlAndNoMatchEndsWithSummary) {
    system.addApplication(20, "org.chromium.Chromium",
                          {window("w", std::nullopt, "Weekly sync - Zoom Meeting - Chromium")});
    EXPECT_EQ(BrowserTabDetector::detectMeetingTab(desktopOf(simulated)),
              (Tab{std::nullopt, "Weekly sync - Zoom Meeting - Chromium", "Chromium"}));
    // The line ends after the title: no "url=" part is written when there is no address.
    EXPECT_EQ(lines().back(), "[BrowserTabDetector] Meeting tab found in Chromium (Nms): \"Weekly sync - "
                              "Zoom Meeting - Chromium\"");

    auto other = std::make_shared<SimulatedDesktop>();
    other->addApplication(21, "com.apple.Safari", {window("w", std::nullopt, "")});
    EXPECT_EQ(BrowserTabDetector::detectMeetingTab(desktopOf(other)), std::nullopt);
    auto written = lines();
    // The capture still holds the lines of the first search, so this one is read from the end:
    // window count, browser result, then summary.
    EXPECT_EQ(written[written.size() - 3],
              "[BrowserTabDetector]   Safari: 1 window(s)"); // empty title not shown
    EXPECT_EQ(written[written.size() - 2], "[BrowserTabDetector] No meeting tab in Safari (Nms)");
    EXPECT_EQ(written.back(), "[BrowserTabDetector] No meeting tab found in any browser (Nms)");
}

TEST_F(BrowserTabDetectorTest, RefusedApplicationIsNamedAndTheSearchGoesOn) {
    struct Case {
        TreeStatus windowsStatus;
        bool named;
    };
    // All three statuses mean that the window list could not be read, but only noDesktop gets a
    // line of its own. In each case the search has to go on to Firefox.
    for (auto [windowsStatus, named] : {Case{TreeStatus::noDesktop, true}, Case{TreeStatus::failed, false},
                                        Case{TreeStatus::notOnDesktop, false}}) {
        SCOPED_TRACE(int(windowsStatus));
        auto fresh = std::make_shared<SimulatedDesktop>();
        {
            // The inner block releases the lock before the detector runs. The output hook takes
            // the same mutex, which is not recursive, so holding it across the search would
            // deadlock.
            std::lock_guard lock(linesMutex);
            errLines.clear();
        }
        fresh->addApplication(30, "com.google.Chrome")->fail(DesktopQuery::frames, windowsStatus);
        fresh->addApplication(31, "org.mozilla.firefox", {window("w", std::nullopt, "Room | Whereby")});

        EXPECT_EQ(BrowserTabDetector::detectMeetingTab(desktopOf(fresh)),
                  (Tab{std::nullopt, "Room | Whereby", "Firefox"}));
        auto written = lines();
        // The indexes below reach up to 2, so stop here if fewer lines were written.
        ASSERT_GE(written.size(), 3u);
        EXPECT_EQ(written[1] == "[BrowserTabDetector] AX API disabled for Chrome (PID 30)", named);
        // The flag counts as 0 or 1 and moves the index past the extra line when there is one.
        EXPECT_EQ(written[1 + named], "[BrowserTabDetector] No meeting tab in Chrome (Nms)");
    }
}

// A browser that stops answering partway through its walk is asked nothing more in that check and named once;
// the check answers with what the next browser shows. Each case stops answering at another read.
TEST_F(BrowserTabDetectorTest, BrowserThatDoesNotAnswerIsNamedOnceAndLeftOut) {
    struct Case {
        const char* name;
        // Written as in the read log: node label, a dot, then the query, so "app70.frames" is the
        // window list of the application with PID 70.
        std::string unanswered; // the read it does not answer, as the read log names it
        std::function<void(SimulatedDesktop&)> addBrowser;
    };
    // Each Chrome has something further on that would match if the walk continued: mostly a second
    // window with a Zoom address, or an address bar beside the hanging group. Getting Firefox's
    // tab therefore proves that Chrome was left at once, not merely that it had nothing to offer.
    const Case cases[] = {
        {"its windows", "app70.frames",
         [](SimulatedDesktop& desktop) {
             desktop.addApplication(70, "com.google.Chrome")
                 ->fail(DesktopQuery::frames, TreeStatus::notAnswering);
         }},
        {"a window's address", "a.documentAddress",
         [](SimulatedDesktop& desktop) {
             // Its title would match as well, but the address is asked first, and its silence must
             // stop the title from being read.
             auto first = window("a", std::nullopt, "Weekly - Zoom Meeting");
             first->fail(DesktopQuery::documentAddress, TreeStatus::notAnswering);
             desktop.addApplication(70, "com.google.Chrome",
                                    {first, window("b", "https://zoom.us/j/2", "Zoom Meeting")});
         }},
        {"deep in the address-bar search", "g.children",
         [](SimulatedDesktop& desktop) {
             // The group that hangs sits two groups deep, so the stop has to pass up through every
             // level of the search.
             auto hung = SimulatedNode::make("g", DesktopRole::group)
                             ->fail(DesktopQuery::children, TreeStatus::notAnswering);
             auto bar = textField("bar", DesktopRole::entry, "address", "", "zoom.us/j/3");
             // The bar comes after the hanging branch; going on to the next sibling would find it
             // and return Chrome's tab.
             desktop.addApplication(70, "com.google.Chrome",
                                    {window("a", std::nullopt, "New Tab")->children({nested(hung, 2), bar})});
         }},
        {"a window's title", "a.name",
         [](SimulatedDesktop& desktop) {
             // The address answers but does not match, which is what leads the detector to ask for
             // the title.
             auto first = window("a", "https://example.com/", std::nullopt);
             first->fail(DesktopQuery::name, TreeStatus::notAnswering);
             desktop.addApplication(70, "com.google.Chrome",
                                    {first, window("b", "https://zoom.us/j/4", "Zoom Meeting")});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(linesMutex);
            errLines.clear();
        }
        auto fresh = std::make_shared<SimulatedDesktop>();
        c.addBrowser(*fresh);
        fresh->addApplication(71, "org.mozilla.firefox", {window("fx", std::nullopt, "Room | Whereby")});

        EXPECT_EQ(BrowserTabDetector::detectMeetingTab(desktopOf(fresh)),
                  (Tab{std::nullopt, "Room | Whereby", "Firefox"}));
        auto reads = fresh->reads();
        auto unanswered = std::find(reads.begin(), reads.end(), c.unanswered);
        // Has to stop the test on failure, since the loop below starts one past this position and
        // may not step beyond the end.
        ASSERT_NE(unanswered, reads.end());
        // From here on the log may hold only Firefox, as app71, and its window, fx.
        for (auto later = unanswered + 1; later != reads.end(); ++later)
            EXPECT_TRUE(later->starts_with("app71.") || later->starts_with("fx."))
                << "asked after it stopped: " << *later;
        auto written = lines();
        // Exactly one line, however many levels or windows were still to be walked.
        EXPECT_EQ(
            std::count(written.begin(), written.end(),
                       "[BrowserTabDetector] Chrome (PID 70) did not answer in time; left out of this check"),
            1);
        // The browser still gets its usual closing line, so the log shows one outcome for each
        // browser checked.
        EXPECT_NE(
            std::find(written.begin(), written.end(), "[BrowserTabDetector] No meeting tab in Chrome (Nms)"),
            written.end());
    }
}

TEST_F(BrowserTabDetectorTest, WindowsOfWrongTypeGiveNoTabAndNoCount) {
    // The window would match if it were reached; only the replaced window list keeps it out of
    // sight.
    system.addApplication(40, "com.google.Chrome", {window("w", "https://zoom.us/j/1", "Zoom Meeting")});
    EXPECT_EQ(BrowserTabDetector::detectMeetingTab(
                  desktopOf(simulated, {{"app40.AXWindows", std::string("not a list")}})),
              std::nullopt);
    // A list that cannot be read must not be reported as zero windows either.
    for (const auto& line : lines())
        EXPECT_EQ(line.find("window(s)"), std::string::npos) << line;
}

TEST_F(BrowserTabDetectorTest, AddressBarSearch) {
    const std::string zoom = "https://zoom.us/j/123";
    // The role name contains "address", which is what makes this entry count as an address bar.
    auto bar = [](const std::string& value) {
        return textField("bar", DesktopRole::entry, "address and search bar", "", value);
    };
    struct Case {
        const char* name;
        std::string bundleId;
        std::vector<DesktopNodeRef> windowChildren;
        std::optional<std::string> expectedUrl; // none: no tab at all
    };
    const Case cases[] = {
        {"scheme added", "com.google.Chrome", {bar("zoom.us/j/123")}, zoom},
        {"http kept", "com.google.Chrome", {bar("http://zoom.us/j/123")}, "http://zoom.us/j/123"},
        {"https kept", "com.brave.Browser", {bar(zoom)}, zoom},
        {"Linux Chromium id", "org.chromium.Chromium", {bar("zoom.us/j/123")}, zoom},
        {"Linux Edge id", "com.microsoft.Edge", {bar("zoom.us/j/123")}, zoom},
        {"combo box by identifier",
         "com.vivaldi.Vivaldi",
         {textField("c", DesktopRole::comboBox, "combo box", "urlbar-input", "zoom.us/j/123")},
         zoom},
        {"Linux Opera id", "com.opera.Opera", {bar("zoom.us/j/123")}, zoom},
        {"omnibox identifier",
         "com.operasoftware.Opera",
         {textField("t", DesktopRole::entry, "text field", "Omnibox", "zoom.us/j/123")},
         zoom},
        {"location description",
         "company.thebrowser.Browser",
         {textField("t", DesktopRole::entry, "Location", "", "zoom.us/j/123")},
         zoom},
        {"value without a dot is passed over",
         "com.google.Chrome",
         {nested(bar("zoom meeting"), 1), bar("zoom.us/j/123")},
         zoom},
        {"plain text field is not a bar",
         "com.google.Chrome",
         {textField("t", DesktopRole::entry, "text field", "search", "zoom.us/j/123")},
         std::nullopt},
        {"bar role required",
         "com.google.Chrome",
         {textField("g", DesktopRole::group, "address", "omnibox", "zoom.us/j/123")},
         std::nullopt},
        {"inside a group", "com.google.Chrome", {nested(bar("zoom.us/j/123"), 3)}, zoom},
        {"inside a web area",
         "com.google.Chrome",
         {SimulatedNode::make("web", DesktopRole::webDocument)->children({bar("zoom.us/j/123")})},
         std::nullopt},
        {"inside a list",
         "com.google.Chrome",
         {SimulatedNode::make("l", DesktopRole::list)->children({bar("zoom.us/j/123")})},
         std::nullopt},
        {"eighth level below the window", "com.google.Chrome", {nested(bar("zoom.us/j/123"), 7)}, zoom},
        {"ninth level below the window",
         "com.google.Chrome",
         {nested(bar("zoom.us/j/123"), 8)},
         std::nullopt},
        {"not an address-bar browser", "org.mozilla.firefox", {bar("zoom.us/j/123")}, std::nullopt},
        {"not an address-bar browser", "com.apple.Safari", {bar("zoom.us/j/123")}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Two rows share a name, so the bundle identifier is needed to tell them apart.
        SCOPED_TRACE(std::string(c.name) + " / " + c.bundleId);
        auto fresh = std::make_shared<SimulatedDesktop>();
        // The window has no document address, and "New Tab" fits no title rule, so a tab can come
        // only from the address bar.
        auto w = window("w", std::nullopt, "New Tab")->children(c.windowChildren);
        fresh->addApplication(50, c.bundleId, {w});

        auto tab = BrowserTabDetector::detectMeetingTab(desktopOf(fresh));
        if (c.expectedUrl) {
            ASSERT_TRUE(tab.has_value());
            EXPECT_EQ(tab->url, c.expectedUrl);
            EXPECT_EQ(tab->title, "New Tab");
        } else {
            EXPECT_EQ(tab, std::nullopt);
        }
        // For browsers outside the set, finding no tab is not enough: the window's children must
        // not even be listed, as walking the tree costs many reads.
        if (!BrowserTabDetector::addressBarBrowsers().contains(c.bundleId)) {
            auto reads = fresh->reads();
            EXPECT_EQ(std::count(reads.begin(), reads.end(), "w.children"), 0);
        }
    }
}

TEST_F(BrowserTabDetectorTest, DocumentAddressMeansNoAddressBarSearch) {
    // The page address misses while the bar shows a meeting. Having an address at all, matching or
    // not, must keep the search of the bar from starting.
    auto w = window("w", "https://example.com/", "Example")
                 ->children({textField("bar", DesktopRole::entry, "address", "", "zoom.us/j/1")});
    system.addApplication(60, "com.google.Chrome", {w});
    EXPECT_EQ(BrowserTabDetector::detectMeetingTab(desktopOf(simulated)), std::nullopt);
    // An empty result alone could also mean that the bar was read and rejected; the log shows that
    // it was not touched.
    EXPECT_FALSE(anyRead("bar."));
}

} // namespace

// The meeting rules for page addresses and window titles, and the window walk that feeds them. The
// rules ignore letter case, so lowercasing must be stable and ASCII case must not change a verdict; a
// window showing the text (as its document or in a nested address bar) must be found exactly when the
// rules say so.

#include "BrowserTabDetector.h"
#include "FuzzCheck.h"
#include "Output.h"
#include "Platform/Facade/FacadeAccessibility.h"
#include "Platform/Platform.h"
#include "Platform/Simulated/SimulatedDesktopTree.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <iterator>

using namespace vopra;
using namespace vopra::BrowserTabDetector;
using vopra::fuzz::requireThat;

namespace {

std::string asciiUpper(std::string text) {
    for (auto& c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return text;
}

void checkRules(const std::string& text) {
    std::string lower = lowercased(text);
    requireThat(lowercased(lower) == lower, "lowercasing twice changes nothing");
    for (const auto* rules : {&meetingURLPatterns(), &meetingTitlePatterns()}) {
        auto verdict = firstMatch(*rules, text);
        requireThat(firstMatch(*rules, lower) == verdict, "lowercased text gets the same verdict");
        requireThat(firstMatch(*rules, asciiUpper(text)) == verdict, "upper-case text gets the same verdict");
    }
}

// One browser window showing `page`; what the detector should report for it, from the rules alone.
std::optional<BrowserMeetingTab> expectedTab(const std::string& bundle, const std::string& name,
                                             const std::string& page, const std::string& title,
                                             bool viaAddressBar, int depth) {
    std::optional<std::string> address;
    if (!viaAddressBar) {
        address = page;
    } else if (addressBarBrowsers().contains(bundle) && depth < 8 && page.find('.') != std::string::npos) {
        bool hasScheme = page.starts_with("http://") || page.starts_with("https://");
        address = hasScheme ? page : "https://" + page;
    }
    if (address && !address->empty() && firstMatch(meetingURLPatterns(), *address))
        return BrowserMeetingTab{address, title, name};
    if (!title.empty() && firstMatch(meetingTitlePatterns(), title))
        return BrowserMeetingTab{std::nullopt, title, name};
    return std::nullopt;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        setOutputCaptureForTesting([](OutputStream, std::string_view) {});
        return true;
    }();
    (void)quiet;

    FuzzedDataProvider provider(data, size);
    std::string page = provider.ConsumeRandomLengthString(4096);
    std::string title = provider.ConsumeRandomLengthString(1024);
    auto browser = std::next(knownBrowsers().begin(),
                             provider.ConsumeIntegralInRange<size_t>(0, knownBrowsers().size() - 1));
    bool viaAddressBar = provider.ConsumeBool();
    int depth = provider.ConsumeIntegralInRange(0, 9);
    checkRules(page);
    checkRules(title);

    auto desktop = std::make_shared<SimulatedDesktop>();
    auto window = SimulatedNode::make("window", DesktopRole::frame)->name(title);
    if (viaAddressBar) {
        DesktopNodeRef inner =
            SimulatedNode::make("field", DesktopRole::entry)->roleName("Address and search bar")->text(page);
        for (int level = 0; level < depth; ++level)
            inner = SimulatedNode::make("group", DesktopRole::group)->children({inner});
        window->children({inner});
    } else {
        window->documentAddress(page);
    }
    desktop->addApplication(7, browser->first, {window});
    const Platform platform{.accessibility = std::make_shared<FacadeAccessibility>(desktop),
                            .workspace = desktop};
    requireThat(detectMeetingTab(platform) ==
                    expectedTab(browser->first, browser->second, page, title, viaAddressBar, depth),
                "the window walk reports what the rules decide");
    return 0;
}

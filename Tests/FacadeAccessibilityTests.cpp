// The accessibility calls over a scripted desktop tree: which node each attribute asks, and the roles and
// codes the desktop's answers become.

#include "BrowserTabDetector.h"
#include "Platform/Facade/FacadeAccessibility.h"
#include "Platform/Simulated/SimulatedDesktopTree.h"

#include <gtest/gtest.h>

#include <set>

using namespace vopra;

namespace {

// Gives each test its own simulated desktop with a facade over it. Tests script nodes on the
// desktop, read them through the facade, and compare both the returned values and the log of
// queries the desktop received.
class FacadeAccessibilityTest : public ::testing::Test {
protected:
    // Reads `attribute` of `element`; the value is checked to be empty whenever the code is not success.
    std::pair<AXError, AXAttributeValue> read(const AXUIElementRef& element, const std::string& attribute) {
        // Filled beforehand so that a failing read has to clear the value; leaving it untouched
        // would fail the check below.
        AXAttributeValue value = std::string("left over");
        AXError code = facade.copyAttributeValue(element, attribute, value);
        if (code != kAXErrorSuccess) {
            EXPECT_TRUE(std::holds_alternative<std::monostate>(value)) << attribute;
        }
        return {code, value};
    }
    // The first window of the application with process id 1.
    AXUIElementRef firstWindow() {
        // This is itself a read and leaves "app1.frames" in the desktop's log, which tests that
        // compare or count reads must allow for.
        auto [code, windows] = read(facade.createApplication(1), kAXWindowsAttribute);
        EXPECT_EQ(code, kAXErrorSuccess);
        auto* list = std::get_if<std::vector<AXUIElementRef>>(&windows);
        // Null when the value is no list or the list is empty, so callers assert the result before
        // using it.
        return list && !list->empty() ? list->front() : nullptr;
    }

    // Declared before the facade, whose initializer uses it: members are initialized in
    // declaration order.
    std::shared_ptr<SimulatedDesktop> desktop = std::make_shared<SimulatedDesktop>();
    FacadeAccessibility facade{desktop};
};

// The node's own name, such as "field", is what the log shows, while its role name, identifier,
// text and name carry different strings, so an attribute wired to the wrong query returns a
// visibly wrong value.
TEST_F(FacadeAccessibilityTest, EachAttributeAsksItsQueryOfTheNode) {
    auto field = SimulatedNode::make("field", DesktopRole::entry)
                     ->roleName("entry")
                     ->identifier("urlbar-input")
                     ->text("zoom.us/j/1")
                     ->name("Address");
    auto frame = SimulatedNode::make("w", DesktopRole::frame)
                     ->name("Zoom Meeting")
                     ->documentAddress("https://zoom.us/j/1")
                     ->children({field});
    desktop->addApplication(1, "com.google.Chrome", {frame});

    auto window = firstWindow();
    ASSERT_TRUE(window);
    EXPECT_EQ(read(window, kAXTitleAttribute).second, AXAttributeValue(std::string("Zoom Meeting")));
    EXPECT_EQ(read(window, kAXDocumentAttribute).second,
              AXAttributeValue(std::string("https://zoom.us/j/1")));
    EXPECT_EQ(read(window, kAXRoleAttribute).second, AXAttributeValue(std::string("AXWindow")));
    auto [code, children] = read(window, kAXChildrenAttribute);
    ASSERT_EQ(code, kAXErrorSuccess);
    auto child = std::get<std::vector<AXUIElementRef>>(children).at(0);
    const std::pair<const char*, const char*> fieldReads[] = {
        {kAXRoleAttribute, "AXTextField"},        {kAXRoleDescriptionAttribute, "entry"},
        {kAXIdentifierAttribute, "urlbar-input"}, {kAXValueAttribute, "zoom.us/j/1"},
        {kAXTitleAttribute, "Address"},
    };
    for (auto [attribute, expected] : fieldReads)
        EXPECT_EQ(read(child, attribute).second, AXAttributeValue(std::string(expected))) << attribute;
    // Ten entries for ten reads: one for the window list, four on the window and five on the
    // field. An additional, missing or reordered query breaks the comparison.
    EXPECT_EQ(desktop->reads(),
              (std::vector<std::string>{"app1.frames", "w.name", "w.documentAddress", "w.role", "w.children",
                                        "field.role", "field.roleName", "field.identifier", "field.text",
                                        "field.name"}));
}

// Windows belong to applications and documents to windows; other attributes are not the tree's.
TEST_F(FacadeAccessibilityTest, AttributesOutsideTheirElementKindAreUnsupportedWithoutAsking) {
    desktop->addApplication(1, "com.google.Chrome",
                            {SimulatedNode::make("w", DesktopRole::frame)->frames({})->documentAddress("x")});
    auto application = facade.createApplication(1);
    auto window = firstWindow();
    ASSERT_TRUE(window);
    // Counted after firstWindow(), whose own query is already logged; the three refusals that
    // follow must add nothing to it.
    auto asked = desktop->reads().size();
    EXPECT_EQ(read(application, kAXDocumentAttribute).first, kAXErrorAttributeUnsupported);
    EXPECT_EQ(read(window, kAXWindowsAttribute).first, kAXErrorAttributeUnsupported);
    EXPECT_EQ(read(window, "AXFocused").first, kAXErrorAttributeUnsupported);
    EXPECT_EQ(desktop->reads().size(), asked);

    // An element made directly, not by the facade, is an illegal argument even for an attribute
    // that windows support.
    EXPECT_EQ(read(std::make_shared<AXUIElement>(), kAXTitleAttribute).first, kAXErrorIllegalArgument);
    // An application that is not on the desktop has an element; reading it says the element is invalid.
    EXPECT_EQ(read(facade.createApplication(99), kAXWindowsAttribute).first, kAXErrorInvalidUIElement);
}

TEST_F(FacadeAccessibilityTest, StatusesBecomeTheInterfacesCodes) {
    const std::pair<TreeStatus, AXError> cases[] = {
        {TreeStatus::noDesktop, kAXErrorAPIDisabled},
        {TreeStatus::notOnDesktop, kAXErrorInvalidUIElement},
        {TreeStatus::noValue, kAXErrorNoValue},
        {TreeStatus::failed, kAXErrorCannotComplete},
        {TreeStatus::notAnswering, kApplicationNotAnswering},
    };
    for (auto [status, code] : cases) {
        SCOPED_TRACE(int(status));
        // A new desktop for each status keeps one scripted failure from reaching the next case.
        // The read goes through a local facade because the fixture's helpers are tied to the
        // fixture's desktop.
        auto fresh = std::make_shared<SimulatedDesktop>();
        fresh->addApplication(1, "com.google.Chrome")->fail(DesktopQuery::frames, status);
        FacadeAccessibility over(fresh);
        AXAttributeValue value;
        EXPECT_EQ(over.copyAttributeValue(over.createApplication(1), kAXWindowsAttribute, value), code);
    }
}

// The detector acts on the roles of text fields and combo boxes and skips twelve roles: each must be one that
// a desktop role becomes, or the search could never see it.
TEST(FacadeAccessibilityRoles, EveryRoleTheDetectorActsOnComesFromADesktopRole) {
    std::set<std::string> produced;
    // Walks the enum by number, which relies on its values running without gaps from other to
    // group; the result of a role numbered after group would not be collected.
    for (int role = int(DesktopRole::other); role <= int(DesktopRole::group); ++role)
        produced.insert(FacadeAccessibility::axRole(DesktopRole(role)));
    // A local copy, so adding the two roles the detector acts on leaves the detector's own set
    // alone.
    auto wanted = BrowserTabDetector::skippedRoles();
    wanted.insert({"AXTextField", "AXComboBox"});
    for (const auto& role : wanted)
        EXPECT_TRUE(produced.contains(role)) << role;
    // Compares the characters, not the pointers.
    EXPECT_STREQ(FacadeAccessibility::axRole(DesktopRole::other), "AXUnknown");
}

// The desktop starts switched off, so each check has to answer false; what tells them apart is the
// count of enable requests, which stays at 0 after both plain checks and reaches 1 with the
// prompt.
TEST(FacadeAccessibilityTrust, PromptSwitchesTheDesktopOnAndPlainChecksDoNot) {
    auto desktop = std::make_shared<SimulatedDesktop>();
    desktop->setEnabled(false);
    FacadeAccessibility facade(desktop);
    EXPECT_FALSE(facade.isProcessTrusted());
    EXPECT_FALSE(facade.isProcessTrustedWithOptions(false));
    EXPECT_EQ(desktop->enableRequests(), 0);
    // Still false although the request was made: the prompting call does not report the desktop as
    // enabled here.
    EXPECT_FALSE(facade.isProcessTrustedWithOptions(true));
    EXPECT_EQ(desktop->enableRequests(), 1);
}

} // namespace

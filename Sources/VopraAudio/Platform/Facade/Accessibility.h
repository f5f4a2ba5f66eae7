#pragma once
// The accessibility port: whether this process is trusted, the element of a running application, and
// reads of one attribute of an element.
//
// Callers use the free functions below, named after the accessibility interface they stand for; they
// forward to the accessibility of the platform they are given. `FacadeAccessibility` implements
// `Accessibility` over a desktop-tree backend (Platform/DesktopTree.h); over none, the process is not
// trusted and every read fails with kAXErrorAPIDisabled.
//
// Threading: every call may come from any thread; each blocks until the asked application answers or the
// provider's own time limit passes. A provider limits the time an application takes to answer the reads made
// through one of its application elements (and the elements read from it) to about a second in all; after
// that those reads give kApplicationNotAnswering at once. A check that takes a fresh application element for
// each application it walks so waits at most about a second on each.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace vopra {

using AXError = int32_t;
inline constexpr AXError kAXErrorSuccess = 0;
inline constexpr AXError kAXErrorFailure = -25200;
inline constexpr AXError kAXErrorIllegalArgument = -25201;
inline constexpr AXError kAXErrorInvalidUIElement = -25202;
inline constexpr AXError kAXErrorCannotComplete = -25204;
inline constexpr AXError kAXErrorAttributeUnsupported = -25205;
inline constexpr AXError kAXErrorAPIDisabled = -25211;
inline constexpr AXError kAXErrorNoValue = -25212;
// Ours, not the interface's: the application did not answer within its time (see above) and is not asked
// again through this element or those read from it.
inline constexpr AXError kApplicationNotAnswering = -25290;

inline constexpr const char* kAXWindowsAttribute = "AXWindows";
inline constexpr const char* kAXDocumentAttribute = "AXDocument";
inline constexpr const char* kAXChildrenAttribute = "AXChildren";
inline constexpr const char* kAXTitleAttribute = "AXTitle";
inline constexpr const char* kAXRoleAttribute = "AXRole";
inline constexpr const char* kAXRoleDescriptionAttribute = "AXRoleDescription";
inline constexpr const char* kAXIdentifierAttribute = "AXIdentifier";
inline constexpr const char* kAXValueAttribute = "AXValue";

// One element of some application's tree. Providers subclass it; callers only hand it back.
class AXUIElement {
public:
    virtual ~AXUIElement() = default;
};
using AXUIElementRef = std::shared_ptr<AXUIElement>;

// What an attribute read gives: no value, a text, or a list of elements. A caller that expects one type
// treats the others as absent.
using AXAttributeValue = std::variant<std::monostate, std::string, std::vector<AXUIElementRef>>;

class Accessibility {
public:
    virtual ~Accessibility() = default;

    // Whether this process may use the accessibility interface; never prompts.
    virtual bool isProcessTrusted() = 0;
    // The same answer; with `prompt` the system asks the user for trust when the answer is false, without
    // waiting for the user.
    virtual bool isProcessTrustedWithOptions(bool prompt) = 0;
    // The element of the application with this process id; never null.
    virtual AXUIElementRef createApplication(int32_t pid) = 0;
    // Reads `attribute` of `element` into `value`. Anything but kAXErrorSuccess leaves `value` empty.
    virtual AXError copyAttributeValue(const AXUIElementRef& element, const std::string& attribute,
                                       AXAttributeValue& value) = 0;
};

struct Platform;

bool AXIsProcessTrusted(const Platform& platform);
// Stands for the trust check with kAXTrustedCheckOptionPrompt set to `prompt`.
bool AXIsProcessTrustedWithOptions(const Platform& platform, bool prompt);
AXUIElementRef AXUIElementCreateApplication(const Platform& platform, int32_t pid);
AXError AXUIElementCopyAttributeValue(const Platform& platform, const AXUIElementRef& element,
                                      const std::string& attribute, AXAttributeValue& value);

} // namespace vopra

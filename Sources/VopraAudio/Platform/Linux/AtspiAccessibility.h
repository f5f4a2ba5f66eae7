#pragma once
// Accessibility and workspace over AT-SPI2 (libatspi).
//
// - Applications are the AT-SPI desktop's applications with their process ids; an application's
//   identifier comes from its process, through the application-identity resolver.
// - "AXWindows" of an application: its named FRAME children. "AXDocument" of a window: the address of its
//   showing web document. Roles map to the accessibility role names the detector knows.
// - Trusted: the accessibility bus is reachable and org.a11y.Status IsEnabled is true. Asking for trust
//   sets IsEnabled; applications started afterwards expose their trees.
// - Frontmost: the application of the active frame, else the X11 active window's process.
//
// - Time limits: an application element and the elements read through it share one allowance of a second;
//   each libatspi call that may wait on the application gets what is left as its limit (and libatspi's grace
//   for newly started applications is switched off). The frontmost query gives each application it asks the
//   same allowance and leaves out one that spends it; the listing of applications asks only those whose
//   names their identity does not give, and lists one that spends it without a name. Either writes one
//   stderr line naming it. The session bus's status calls and the X11 query run on a thread of their own,
//   waited for at most half a second.
//
// libatspi is not thread-safe and needs its main context served, so one private thread owns it: every call
// is handed to that thread and waited for.

#include "Platform/Accessibility.h"
#include "Platform/Workspace.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vopra {

class AtspiAccessibility final : public Accessibility, public Workspace {
public:
    // The process's one provider: libatspi keeps process-wide state.
    static std::shared_ptr<AtspiAccessibility> shared();
    ~AtspiAccessibility() override;

    bool isProcessTrusted() override;
    bool isProcessTrustedWithOptions(bool prompt) override;
    AXUIElementRef createApplication(int32_t pid) override;
    AXError copyAttributeValue(const AXUIElementRef& element, const std::string& attribute,
                               AXAttributeValue& value) override;

    std::vector<RunningApplication> runningApplications() override;
    std::optional<RunningApplication> frontmostApplication() override;

    struct Impl;

private:
    AtspiAccessibility();
    std::unique_ptr<Impl> impl;
};

// The application identifier of the process `pid` (see ApplicationIdentity.h), or nothing for a program
// that none of the resolver's steps names.
std::optional<std::string> applicationIdentifier(int32_t pid);

} // namespace vopra

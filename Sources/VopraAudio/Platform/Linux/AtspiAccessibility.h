#pragma once
// The desktop tree and workspace over AT-SPI2 (libatspi).
//
// - Applications are the AT-SPI desktop's applications with their process ids; an application's
//   identifier comes from its process, through the application-identity resolver.
// - An application's frames: its named FRAME children. A frame's document address: the address of its
//   showing web document.
// - Enabled: the accessibility bus is reachable and org.a11y.Status IsEnabled is true. Enabling sets
//   IsEnabled; applications started afterwards expose their trees.
// - Frontmost: the application of the active frame, else the X11 active window's process, when the X server
//   vouches for it (X-Resource: the pid it has for the window's client, which a _NET_WM_PID must match); a
//   window whose process it does not vouch for is named by its _GTK_APPLICATION_ID and WM_CLASS, or not at
//   all.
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

#include "Platform/DesktopTree.h"
#include "Platform/Workspace.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vopra {

class AtspiAccessibility final : public DesktopTree, public Workspace {
public:
    // The process's one provider: libatspi keeps process-wide state.
    static std::shared_ptr<AtspiAccessibility> shared();
    ~AtspiAccessibility() override;

    bool isEnabled() override;
    bool enable() override;
    DesktopNodeRef application(int32_t pid) override;
    TreeResult<std::vector<DesktopNodeRef>> frames(const DesktopNodeRef& application) override;
    TreeResult<std::string> documentAddress(const DesktopNodeRef& frame) override;
    TreeResult<std::vector<DesktopNodeRef>> children(const DesktopNodeRef& node) override;
    TreeResult<DesktopRole> role(const DesktopNodeRef& node) override;
    TreeResult<std::string> roleName(const DesktopNodeRef& node) override;
    TreeResult<std::string> name(const DesktopNodeRef& node) override;
    TreeResult<std::string> identifier(const DesktopNodeRef& node) override;
    TreeResult<std::string> text(const DesktopNodeRef& node) override;

    std::vector<RunningApplication> runningApplications() override;
    std::optional<RunningApplication> frontmostApplication() override;

    struct Impl;

private:
    AtspiAccessibility();
    template <class Result, class Work> Result onTree(const DesktopNodeRef& node, Work work);
    std::unique_ptr<Impl> impl;
};

// The application identifier of the process `pid` (see ApplicationIdentity.h), or nothing for a program
// that none of the resolver's steps names.
std::optional<std::string> applicationIdentifier(int32_t pid);

} // namespace vopra

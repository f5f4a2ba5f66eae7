#pragma once
// The accessibility calls over the desktop-tree backend: an application element is the node of the
// application with that process id, "AXWindows" its frames, "AXDocument" a window's document address,
// "AXTitle" a node's name, "AXRoleDescription" its role name, "AXValue" its text; roles and the backend's
// statuses become the accessibility interface's. Trust is the desktop's accessibility being switched on;
// asking for it with the prompt switches it on, as there is no one to ask on these desktops.

#include "Platform/DesktopTree.h"
#include "Platform/Facade/Accessibility.h"

#include <memory>

namespace vopra {

class FacadeAccessibility final : public Accessibility {
public:
    explicit FacadeAccessibility(std::shared_ptr<DesktopTree> tree);

    bool isProcessTrusted() override;
    bool isProcessTrustedWithOptions(bool prompt) override;
    AXUIElementRef createApplication(int32_t pid) override;
    AXError copyAttributeValue(const AXUIElementRef& element, const std::string& attribute,
                               AXAttributeValue& value) override;

    // The role name of the accessibility interface for a desktop role.
    static const char* axRole(DesktopRole role);
    // The error code for a backend status other than ok.
    static AXError axError(TreeStatus status);
    // The node an element of this facade stands for; null for another provider's element.
    static DesktopNodeRef nodeOf(const AXUIElementRef& element);

private:
    std::shared_ptr<DesktopTree> tree;
};

} // namespace vopra

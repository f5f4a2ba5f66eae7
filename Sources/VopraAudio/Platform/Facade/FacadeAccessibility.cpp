#include "Platform/Facade/FacadeAccessibility.h"

#include "Platform/Platform.h"

#include <utility>

namespace vopra {

namespace {

class FacadeElement final : public AXUIElement {
public:
    FacadeElement(DesktopNodeRef node, bool isApplication)
        : node(std::move(node)), isApplication(isApplication) {}
    const DesktopNodeRef node;
    const bool isApplication; // only an application has windows, only a window a document
};

AXAttributeValue elements(std::vector<DesktopNodeRef> nodes) {
    std::vector<AXUIElementRef> wrapped;
    wrapped.reserve(nodes.size());
    for (auto& node : nodes)
        wrapped.push_back(std::make_shared<FacadeElement>(std::move(node), false));
    return wrapped;
}

template <class T, class Convert>
AXError answer(TreeResult<T> result, AXAttributeValue& value, Convert convert) {
    if (!result.ok()) return FacadeAccessibility::axError(result.status());
    value = convert(std::move(result.value()));
    return kAXErrorSuccess;
}

AXError answer(TreeResult<std::string> result, AXAttributeValue& value) {
    return answer(std::move(result), value,
                  [](std::string text) { return AXAttributeValue(std::move(text)); });
}

} // namespace

FacadeAccessibility::FacadeAccessibility(std::shared_ptr<DesktopTree> tree) : tree(std::move(tree)) {}

bool FacadeAccessibility::isProcessTrusted() {
    return tree->isEnabled();
}

bool FacadeAccessibility::isProcessTrustedWithOptions(bool prompt) {
    return prompt ? tree->enable() : tree->isEnabled();
}

AXUIElementRef FacadeAccessibility::createApplication(int32_t pid) {
    return std::make_shared<FacadeElement>(tree->application(pid), true);
}

AXError FacadeAccessibility::copyAttributeValue(const AXUIElementRef& element, const std::string& attribute,
                                                AXAttributeValue& value) {
    value = std::monostate{};
    auto* target = dynamic_cast<FacadeElement*>(element.get());
    if (!target) return kAXErrorIllegalArgument;
    const DesktopNodeRef& node = target->node;
    if (attribute == kAXWindowsAttribute) {
        if (!target->isApplication) return kAXErrorAttributeUnsupported;
        return answer(tree->frames(node), value, elements);
    }
    if (attribute == kAXDocumentAttribute) {
        if (target->isApplication) return kAXErrorAttributeUnsupported;
        return answer(tree->documentAddress(node), value);
    }
    if (attribute == kAXChildrenAttribute) return answer(tree->children(node), value, elements);
    if (attribute == kAXRoleAttribute)
        return answer(tree->role(node), value,
                      [](DesktopRole role) { return AXAttributeValue(std::string(axRole(role))); });
    if (attribute == kAXTitleAttribute) return answer(tree->name(node), value);
    if (attribute == kAXRoleDescriptionAttribute) return answer(tree->roleName(node), value);
    if (attribute == kAXIdentifierAttribute) return answer(tree->identifier(node), value);
    if (attribute == kAXValueAttribute) return answer(tree->text(node), value);
    return kAXErrorAttributeUnsupported;
}

const char* FacadeAccessibility::axRole(DesktopRole role) {
    switch (role) {
    case DesktopRole::application:
        return "AXApplication";
    case DesktopRole::frame:
        return "AXWindow";
    case DesktopRole::entry:
        return "AXTextField";
    case DesktopRole::comboBox:
        return "AXComboBox";
    case DesktopRole::text:
        return "AXTextArea";
    case DesktopRole::webDocument:
        return "AXWebArea";
    case DesktopRole::label:
        return "AXStaticText";
    case DesktopRole::image:
        return "AXImage";
    case DesktopRole::button:
        return "AXButton";
    case DesktopRole::checkBox:
        return "AXCheckBox";
    case DesktopRole::radioButton:
        return "AXRadioButton";
    case DesktopRole::link:
        return "AXLink";
    case DesktopRole::tableCell:
        return "AXCell";
    case DesktopRole::tableRow:
        return "AXRow";
    case DesktopRole::columnHeader:
        return "AXColumn";
    case DesktopRole::table:
        return "AXTable";
    case DesktopRole::list:
        return "AXList";
    case DesktopRole::toolBar:
        return "AXToolbar";
    case DesktopRole::menuBar:
        return "AXMenuBar";
    case DesktopRole::menu:
        return "AXMenu";
    case DesktopRole::menuItem:
        return "AXMenuItem";
    case DesktopRole::tabList:
        return "AXTabGroup";
    case DesktopRole::scrollBar:
        return "AXScrollBar";
    case DesktopRole::group:
        return "AXGroup";
    case DesktopRole::other:
        break;
    }
    return "AXUnknown";
}

AXError FacadeAccessibility::axError(TreeStatus status) {
    switch (status) {
    case TreeStatus::ok:
        return kAXErrorSuccess;
    case TreeStatus::noDesktop:
        return kAXErrorAPIDisabled;
    case TreeStatus::notOnDesktop:
        return kAXErrorInvalidUIElement;
    case TreeStatus::noValue:
        return kAXErrorNoValue;
    case TreeStatus::failed:
        return kAXErrorCannotComplete;
    case TreeStatus::notAnswering:
        return kApplicationNotAnswering;
    }
    return kAXErrorFailure;
}

DesktopNodeRef FacadeAccessibility::nodeOf(const AXUIElementRef& element) {
    auto* facade = dynamic_cast<FacadeElement*>(element.get());
    return facade ? facade->node : nullptr;
}

// --- the calls over a platform's accessibility ---------------------------------------------------

bool AXIsProcessTrusted(const Platform& platform) {
    return platform.accessibility->isProcessTrusted();
}

bool AXIsProcessTrustedWithOptions(const Platform& platform, bool prompt) {
    return platform.accessibility->isProcessTrustedWithOptions(prompt);
}

AXUIElementRef AXUIElementCreateApplication(const Platform& platform, int32_t pid) {
    return platform.accessibility->createApplication(pid);
}

AXError AXUIElementCopyAttributeValue(const Platform& platform, const AXUIElementRef& element,
                                      const std::string& attribute, AXAttributeValue& value) {
    return platform.accessibility->copyAttributeValue(element, attribute, value);
}

} // namespace vopra

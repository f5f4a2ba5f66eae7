#pragma once
// The desktop-tree backend: the accessibility trees that applications publish on the desktop. An
// application is found by its process id; below it are its frames (its top-level windows) and their
// descendants, each with a role, a name and, where it has them, a document address, a text and an
// identifier.
//
// Threading: every call may come from any thread; each blocks until the asked application answers or the
// provider's limit passes. The node of an application and every node read through it share one allowance
// of about a second for the application's answers; once it is spent, the reads through those nodes give
// notAnswering at once. A caller that takes a fresh application node for each application it walks so
// waits at most about a second on each.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vopra {

enum class TreeStatus {
    ok,
    noDesktop,    // the desktop's accessibility service is not there or switched off
    notOnDesktop, // the node is not on the desktop (no application with that process id)
    noValue,      // the node has no such value
    failed,       // the application answered with an error
    notAnswering, // the application spent its allowance; it is not asked again through this node
};

template <class T> class [[nodiscard]] TreeResult {
public:
    TreeResult(T value) : content(std::move(value)) {}
    TreeResult(TreeStatus status) : content(status) {}
    bool ok() const { return content.index() == 0; }
    TreeStatus status() const { return ok() ? TreeStatus::ok : std::get<1>(content); }
    T& value() { return std::get<0>(content); }
    const T& value() const { return std::get<0>(content); }

private:
    std::variant<T, TreeStatus> content;
};

// What a node is, in the desktop's own terms.
enum class DesktopRole {
    other,
    application,
    frame, // a top-level window, a dialog
    entry, // a one-line text field, a password field
    comboBox,
    text, // a multi-line text
    webDocument,
    label, // static text
    image,
    button,
    checkBox, // a check box, a toggle button
    radioButton,
    link,
    tableCell,
    tableRow,
    columnHeader,
    table,
    list,
    toolBar,
    menuBar,
    menu,
    menuItem,
    tabList,
    scrollBar,
    group, // panels, sections, fillers, forms, paragraphs, tabs
};

// One node of some application's tree. Providers subclass it; callers only hand it back.
class DesktopNode {
public:
    virtual ~DesktopNode() = default;
};
using DesktopNodeRef = std::shared_ptr<DesktopNode>;

class DesktopTree {
public:
    virtual ~DesktopTree() = default;

    // Whether the desktop's accessibility is switched on and reachable.
    virtual bool isEnabled() = 0;
    // Switches it on when it is off; the answer is whether it is on now.
    virtual bool enable() = 0;

    // The node of the application with this process id; never null (one that is not on the desktop answers
    // notOnDesktop).
    virtual DesktopNodeRef application(int32_t pid) = 0;
    // An application's named frames, in the order it lists them.
    virtual TreeResult<std::vector<DesktopNodeRef>> frames(const DesktopNodeRef& application) = 0;
    // The address of the web document a frame shows.
    virtual TreeResult<std::string> documentAddress(const DesktopNodeRef& frame) = 0;
    virtual TreeResult<std::vector<DesktopNodeRef>> children(const DesktopNodeRef& node) = 0;
    virtual TreeResult<DesktopRole> role(const DesktopNodeRef& node) = 0;
    // The role in the desktop's words, as its screen reader says it ("text", "combo box").
    virtual TreeResult<std::string> roleName(const DesktopNodeRef& node) = 0;
    // The node's name: a frame's title, a button's label.
    virtual TreeResult<std::string> name(const DesktopNodeRef& node) = 0;
    // What the application calls the node ("urlbar-input", "OmniboxViewViews").
    virtual TreeResult<std::string> identifier(const DesktopNodeRef& node) = 0;
    // The text a text node holds.
    virtual TreeResult<std::string> text(const DesktopNodeRef& node) = 0;
};

// Where there is no desktop: accessibility is off and every read answers noDesktop.
class NoDesktopTree final : public DesktopTree {
public:
    bool isEnabled() override { return false; }
    bool enable() override { return false; }
    DesktopNodeRef application(int32_t) override { return std::make_shared<DesktopNode>(); }
    TreeResult<std::vector<DesktopNodeRef>> frames(const DesktopNodeRef&) override {
        return TreeStatus::noDesktop;
    }
    TreeResult<std::string> documentAddress(const DesktopNodeRef&) override { return TreeStatus::noDesktop; }
    TreeResult<std::vector<DesktopNodeRef>> children(const DesktopNodeRef&) override {
        return TreeStatus::noDesktop;
    }
    TreeResult<DesktopRole> role(const DesktopNodeRef&) override { return TreeStatus::noDesktop; }
    TreeResult<std::string> roleName(const DesktopNodeRef&) override { return TreeStatus::noDesktop; }
    TreeResult<std::string> name(const DesktopNodeRef&) override { return TreeStatus::noDesktop; }
    TreeResult<std::string> identifier(const DesktopNodeRef&) override { return TreeStatus::noDesktop; }
    TreeResult<std::string> text(const DesktopNodeRef&) override { return TreeStatus::noDesktop; }
};

} // namespace vopra

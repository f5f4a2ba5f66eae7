#pragma once
// A scripted desktop tree and workspace: applications with their nodes, queries that answer with a value
// or a status, and a log of every query so a test can see what was asked.
//
//     auto desktop = std::make_shared<SimulatedDesktop>();   // the tree and the workspace of a test
//     auto frame = SimulatedNode::make("w", DesktopRole::frame)->name("Zoom Meeting");
//     desktop->addApplication(42, "com.google.Chrome", {frame});
//
// An application that stops answering: `fail(query, TreeStatus::notAnswering)` on the query where it stops,
// as a provider reports it once the application's allowance is spent. One that is merely slow: `holdReads`.

#include "Platform/DesktopTree.h"
#include "Platform/Workspace.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vopra {

enum class DesktopQuery { frames, documentAddress, children, role, roleName, name, identifier, text };

// Build a tree before handing it to the desktop; nodes are not changed while it reads them.
class SimulatedNode : public DesktopNode, public std::enable_shared_from_this<SimulatedNode> {
public:
    using Answer = std::variant<TreeStatus, std::string, std::vector<DesktopNodeRef>, DesktopRole>;

    explicit SimulatedNode(std::string label) : label(std::move(label)) {}
    // A node whose role is `role`; without one, asking its role gives noValue.
    static std::shared_ptr<SimulatedNode> make(std::string label,
                                               std::optional<DesktopRole> role = std::nullopt);

    // Builders; each returns the node so a tree reads top-down. A query not scripted gives noValue.
    std::shared_ptr<SimulatedNode> name(std::string text);
    std::shared_ptr<SimulatedNode> documentAddress(std::string address);
    std::shared_ptr<SimulatedNode> roleName(std::string text);
    std::shared_ptr<SimulatedNode> identifier(std::string text);
    std::shared_ptr<SimulatedNode> text(std::string content);
    std::shared_ptr<SimulatedNode> children(std::vector<DesktopNodeRef> nodes);
    std::shared_ptr<SimulatedNode> frames(std::vector<DesktopNodeRef> nodes);
    std::shared_ptr<SimulatedNode> fail(DesktopQuery query, TreeStatus status);

    const std::string label; // names the node in the query log
    std::map<DesktopQuery, Answer> answers;

private:
    std::shared_ptr<SimulatedNode> answer(DesktopQuery query, Answer value);
};

class SimulatedDesktop : public DesktopTree, public Workspace {
public:
    // Adds a running application, listed in the order added; `frames` become its frames.
    std::shared_ptr<SimulatedNode> addApplication(int32_t pid, std::optional<std::string> bundleIdentifier,
                                                  std::vector<DesktopNodeRef> frames = {},
                                                  std::optional<std::string> localizedName = std::nullopt);
    // Whether accessibility is on; `enable` does not switch it on here, it only counts the request.
    void setEnabled(bool enabled);
    void setFrontmost(std::optional<RunningApplication> application);
    // How often accessibility was asked to be switched on while it was off.
    int enableRequests();
    // While held, every query of a node waits until released, as a query of a busy application does.
    void holdReads(bool held);
    // Every query so far, as "label.query" ("w.name", "app42.frames"), plus "isEnabled", "enable" and
    // "runningApplications" for those questions.
    std::vector<std::string> reads();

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

private:
    template <class T> TreeResult<T> query(const DesktopNodeRef& node, DesktopQuery query);

    std::mutex mutex;
    std::condition_variable released;
    bool held = false;
    bool enabled = true;
    int enableCount = 0;
    std::optional<RunningApplication> frontmost;
    std::map<int32_t, std::shared_ptr<SimulatedNode>> applications;
    std::vector<RunningApplication> running;
    std::vector<std::string> log;
};

} // namespace vopra

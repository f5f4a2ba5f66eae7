/*
 * Answers queries about desktop nodes from values scripted in advance, and logs what was asked.
 * Each node holds a map from query to answer, where an answer is either a value or a status; the
 * builders fill that map, and the typed queries of the desktop all pass through one template that
 * waits while reads are held, logs, and looks the answer up. The desktop's mutex guards its own
 * state but not the writes of the builders, so a tree has to be complete before another thread
 * queries it.
 */
#include "Platform/Simulated/SimulatedDesktopTree.h"

#include <utility>

namespace vopra {

namespace {
// Gives the part after the dot in a log entry, so tests that compare the log depend on these
// spellings.
const char* queryName(DesktopQuery query) {
    switch (query) {
    case DesktopQuery::frames:
        return "frames";
    case DesktopQuery::documentAddress:
        return "documentAddress";
    case DesktopQuery::children:
        return "children";
    case DesktopQuery::role:
        return "role";
    case DesktopQuery::roleName:
        return "roleName";
    case DesktopQuery::name:
        return "name";
    case DesktopQuery::identifier:
        return "identifier";
    case DesktopQuery::text:
        return "text";
    }
    // Reached only by a value outside the enumeration.
    return "?";
}
} // namespace

std::shared_ptr<SimulatedNode> SimulatedNode::make(std::string label, std::optional<DesktopRole> role) {
    auto node = std::make_shared<SimulatedNode>(std::move(label));
    // Without a role no entry is stored, which is what makes the role query give noValue.
    if (role) node->answer(DesktopQuery::role, *role);
    return node;
}

std::shared_ptr<SimulatedNode> SimulatedNode::answer(DesktopQuery query, Answer value) {
    // One slot per query: a later call replaces the earlier answer, be it a value or a failure.
    answers[query] = std::move(value);
    // Needs a node already owned by a shared_ptr, as make provides; on a node built on the stack
    // this throws std::bad_weak_ptr.
    return shared_from_this();
}

std::shared_ptr<SimulatedNode> SimulatedNode::name(std::string text) {
    return answer(DesktopQuery::name, std::move(text));
}
std::shared_ptr<SimulatedNode> SimulatedNode::documentAddress(std::string address) {
    return answer(DesktopQuery::documentAddress, std::move(address));
}
std::shared_ptr<SimulatedNode> SimulatedNode::roleName(std::string text) {
    return answer(DesktopQuery::roleName, std::move(text));
}
std::shared_ptr<SimulatedNode> SimulatedNode::identifier(std::string text) {
    return answer(DesktopQuery::identifier, std::move(text));
}
std::shared_ptr<SimulatedNode> SimulatedNode::text(std::string content) {
    return answer(DesktopQuery::text, std::move(content));
}
std::shared_ptr<SimulatedNode> SimulatedNode::children(std::vector<DesktopNodeRef> nodes) {
    return answer(DesktopQuery::children, std::move(nodes));
}
std::shared_ptr<SimulatedNode> SimulatedNode::frames(std::vector<DesktopNodeRef> nodes) {
    return answer(DesktopQuery::frames, std::move(nodes));
}
std::shared_ptr<SimulatedNode> SimulatedNode::fail(DesktopQuery query, TreeStatus status) {
    // The status takes the slot of the value, so failing a query after scripting it discards the
    // value.
    return answer(query, status);
}

std::shared_ptr<SimulatedNode> SimulatedDesktop::addApplication(int32_t pid,
                                                                std::optional<std::string> bundleIdentifier,
                                                                std::vector<DesktopNodeRef> frames,
                                                                std::optional<std::string> localizedName) {
    // The label comes from the pid, so the frames query of pid 42 is logged as "app42.frames".
    auto application =
        SimulatedNode::make("app" + std::to_string(pid), DesktopRole::application)->frames(std::move(frames));
    std::lock_guard lock(mutex);
    applications[pid] = application;
    running.push_back({pid, std::move(bundleIdentifier), std::move(localizedName)});
    return application;
}

void SimulatedDesktop::setEnabled(bool value) {
    std::lock_guard lock(mutex);
    enabled = value;
}

void SimulatedDesktop::setFrontmost(std::optional<RunningApplication> application) {
    std::lock_guard lock(mutex);
    frontmost = std::move(application);
}

void SimulatedDesktop::holdReads(bool hold) {
    {
        std::lock_guard lock(mutex);
        held = hold;
    }
    // Wakes all waiting queries, since several threads may be held at once; each checks the flag
    // again, so the call that sets the hold lets none through.
    released.notify_all();
}

int SimulatedDesktop::enableRequests() {
    std::lock_guard lock(mutex);
    return enableCount;
}

std::vector<std::string> SimulatedDesktop::reads() {
    std::lock_guard lock(mutex);
    return log;
}

bool SimulatedDesktop::isEnabled() {
    std::lock_guard lock(mutex);
    log.push_back("isEnabled");
    return enabled;
}

bool SimulatedDesktop::enable() {
    std::lock_guard lock(mutex);
    log.push_back("enable");
    // Requests made while access is already on are logged but not counted.
    if (!enabled) ++enableCount;
    return enabled;
}

// Looking an application up is neither logged nor held back by holdReads; only queries of the node
// it returns are.
DesktopNodeRef SimulatedDesktop::application(int32_t pid) {
    std::lock_guard lock(mutex);
    auto found = applications.find(pid);
    if (found != applications.end()) return found->second;
    // Not on the desktop: every query of it says so.
    auto absent = SimulatedNode::make("app" + std::to_string(pid));
    for (auto query : {DesktopQuery::frames, DesktopQuery::children, DesktopQuery::role, DesktopQuery::name})
        absent->fail(query, TreeStatus::notOnDesktop);
    return absent;
}

template <class T> TreeResult<T> SimulatedDesktop::query(const DesktopNodeRef& node, DesktopQuery query) {
    // A null reference or a node of another implementation ends here, before the wait and the log.
    auto* simulated = dynamic_cast<SimulatedNode*>(node.get());
    if (!simulated) return TreeStatus::notOnDesktop;
    std::unique_lock lock(mutex);
    // Waiting releases the mutex, so holdReads and reads can still be called from other threads
    // meanwhile.
    released.wait(lock, [this] { return !held; });
    // Logged after the wait, so a query that is still held does not show up in the log yet.
    log.push_back(simulated->label + "." + queryName(query));
    auto found = simulated->answers.find(query);
    if (found == simulated->answers.end()) return TreeStatus::noValue;
    // The status is tested before the value, because a scripted failure is a valid answer to a
    // query of any type.
    if (auto* status = std::get_if<TreeStatus>(&found->second)) return *status;
    if (auto* value = std::get_if<T>(&found->second)) return *value;
    return TreeStatus::failed; // scripted with a value of another kind
}

// The type given to the template here and below must be the one the matching builder stores;
// otherwise a scripted value comes back as failed.
TreeResult<std::vector<DesktopNodeRef>> SimulatedDesktop::frames(const DesktopNodeRef& application) {
    return query<std::vector<DesktopNodeRef>>(application, DesktopQuery::frames);
}
TreeResult<std::string> SimulatedDesktop::documentAddress(const DesktopNodeRef& frame) {
    return query<std::string>(frame, DesktopQuery::documentAddress);
}
TreeResult<std::vector<DesktopNodeRef>> SimulatedDesktop::children(const DesktopNodeRef& node) {
    return query<std::vector<DesktopNodeRef>>(node, DesktopQuery::children);
}
TreeResult<DesktopRole> SimulatedDesktop::role(const DesktopNodeRef& node) {
    return query<DesktopRole>(node, DesktopQuery::role);
}
TreeResult<std::string> SimulatedDesktop::roleName(const DesktopNodeRef& node) {
    return query<std::string>(node, DesktopQuery::roleName);
}
TreeResult<std::string> SimulatedDesktop::name(const DesktopNodeRef& node) {
    return query<std::string>(node, DesktopQuery::name);
}
TreeResult<std::string> SimulatedDesktop::identifier(const DesktopNodeRef& node) {
    return query<std::string>(node, DesktopQuery::identifier);
}
TreeResult<std::string> SimulatedDesktop::text(const DesktopNodeRef& node) {
    return query<std::string>(node, DesktopQuery::text);
}

std::vector<RunningApplication> SimulatedDesktop::runningApplications() {
    std::lock_guard lock(mutex);
    log.push_back("runningApplications");
    return running;
}

// Returns what setFrontmost stored, independent of the list of running applications, and leaves no
// log entry.
std::optional<RunningApplication> SimulatedDesktop::frontmostApplication() {
    std::lock_guard lock(mutex);
    return frontmost;
}

} // namespace vopra

/*
 * Answers accessibility and workspace calls from a tree and a list of applications that a test
 * sets up. Elements carry a result code and a value per attribute; the provider looks them up,
 * logs the question and returns what is stored. One mutex guards the provider's own state but not
 * the building of elements, so a tree must be complete before it is read.
 */
#include "Platform/Simulated/SimulatedAccessibility.h"

namespace vopra {

std::shared_ptr<SimulatedElement> SimulatedElement::make(std::string label) {
    return std::make_shared<SimulatedElement>(std::move(label));
}

std::shared_ptr<SimulatedElement> SimulatedElement::withRole(std::string label, const std::string& role) {
    return make(std::move(label))->set(kAXRoleAttribute, role);
}

std::shared_ptr<SimulatedElement> SimulatedElement::set(const std::string& attribute,
                                                        AXAttributeValue value) {
    attributes[attribute] = {kAXErrorSuccess, std::move(value)};
    // Returning a shared pointer to itself lets calls be chained, and needs an element already
    // owned by one, as make provides.
    return shared_from_this();
}

std::shared_ptr<SimulatedElement> SimulatedElement::fail(const std::string& attribute, AXError code) {
    // Replaces any value set before: an attribute holds either a value or an error, whichever was
    // given last.
    attributes[attribute] = {code, std::monostate{}};
    return shared_from_this();
}

std::shared_ptr<SimulatedElement> SimulatedElement::children(std::vector<AXUIElementRef> elements) {
    return set(kAXChildrenAttribute, std::move(elements));
}

std::shared_ptr<SimulatedElement>
SimulatedAccessibility::addApplication(int32_t pid, std::optional<std::string> bundleIdentifier,
                                       std::vector<AXUIElementRef> windows,
                                       std::optional<std::string> localizedName) {
    auto application =
        SimulatedElement::make("app" + std::to_string(pid))->set(kAXWindowsAttribute, std::move(windows));
    std::lock_guard lock(mutex);
    // Adding the same pid again replaces its element here, but the list below then holds two
    // entries for it.
    applications[pid] = application;
    running.push_back({pid, std::move(bundleIdentifier), std::move(localizedName)});
    return application;
}

void SimulatedAccessibility::setTrusted(bool value) {
    std::lock_guard lock(mutex);
    trusted = value;
}

void SimulatedAccessibility::setFrontmost(std::optional<RunningApplication> application) {
    std::lock_guard lock(mutex);
    frontmost = std::move(application);
}

void SimulatedAccessibility::holdReads(bool hold) {
    {
        std::lock_guard lock(mutex);
        // Only attribute reads wait on this flag; trust questions and application lists are still
        // answered while it is set.
        held = hold;
    }
    released.notify_all();
}

int SimulatedAccessibility::prompts() {
    std::lock_guard lock(mutex);
    return promptCount;
}

std::vector<std::string> SimulatedAccessibility::reads() {
    std::lock_guard lock(mutex);
    return log;
}

bool SimulatedAccessibility::isProcessTrusted() {
    std::lock_guard lock(mutex);
    log.push_back("trust");
    return trusted;
}

bool SimulatedAccessibility::isProcessTrustedWithOptions(bool prompt) {
    std::lock_guard lock(mutex);
    log.push_back("trust");
    // Counts only when a prompt is asked for and trust is lacking, so a trusted process never adds
    // to it.
    if (prompt && !trusted) ++promptCount;
    return trusted;
}

AXUIElementRef SimulatedAccessibility::createApplication(int32_t pid) {
    std::lock_guard lock(mutex);
    auto found = applications.find(pid);
    if (found != applications.end()) return found->second;
    // An unknown pid still gets an element, as creating one is no proof that the application runs.
    // It has no attributes, so each read of it reports an unsupported attribute, and it is not
    // remembered.
    return SimulatedElement::make("app" + std::to_string(pid));
}

AXError SimulatedAccessibility::copyAttributeValue(const AXUIElementRef& target, const std::string& attribute,
                                                   AXAttributeValue& value) {
    // Cleared first, so no value from an earlier read survives when this one fails.
    value = std::monostate{};
    auto* simulated = dynamic_cast<SimulatedElement*>(target.get());
    // Covers a null element as well as one of another class; such a read is not logged and does
    // not wait.
    if (!simulated) return kAXErrorIllegalArgument;
    std::unique_lock lock(mutex);
    released.wait(lock, [this] { return !held; });
    // Logged after the wait, so a held read appears only once released. Reading the role of an
    // element labelled "w" adds "w.AXRole", even if the attribute then turns out to be missing.
    log.push_back(simulated->label + "." + attribute);
    auto found = simulated->attributes.find(attribute);
    if (found == simulated->attributes.end()) return kAXErrorAttributeUnsupported;
    // A copy, so moving the value out below leaves the element's own value in place for the next
    // read.
    auto [code, stored] = found->second;
    if (code == kAXErrorSuccess) value = std::move(stored);
    return code;
}

std::vector<RunningApplication> SimulatedAccessibility::runningApplications() {
    std::lock_guard lock(mutex);
    log.push_back("runningApplications");
    return running;
}

std::optional<RunningApplication> SimulatedAccessibility::frontmostApplication() {
    std::lock_guard lock(mutex);
    // Unlike the list of running applications, this question leaves no entry in the log.
    return frontmost;
}

} // namespace vopra

#pragma once
// A scripted accessibility tree and workspace for tests: applications with their elements, attributes
// that answer with a value or an error code, and a log of every read so a test can see what was asked.

#include "Platform/Accessibility.h"
#include "Platform/Workspace.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vopra::testing {

class SimulatedElement : public AXUIElement, public std::enable_shared_from_this<SimulatedElement> {
public:
    explicit SimulatedElement(std::string label) : label(std::move(label)) {}

    // Builders; each returns the element so a tree reads top-down.
    std::shared_ptr<SimulatedElement> set(const std::string& attribute, AXAttributeValue value) {
        attributes[attribute] = {kAXErrorSuccess, std::move(value)};
        return self();
    }
    std::shared_ptr<SimulatedElement> fail(const std::string& attribute, AXError code) {
        attributes[attribute] = {code, std::monostate{}};
        return self();
    }
    std::shared_ptr<SimulatedElement> children(std::vector<AXUIElementRef> elements) {
        return set(kAXChildrenAttribute, std::move(elements));
    }

    const std::string label;
    std::map<std::string, std::pair<AXError, AXAttributeValue>> attributes;

private:
    std::shared_ptr<SimulatedElement> self() { return shared_from_this(); }
};

inline std::shared_ptr<SimulatedElement> element(std::string label) {
    return std::make_shared<SimulatedElement>(std::move(label));
}

// An element with a role, and the window shape browsers use.
inline std::shared_ptr<SimulatedElement> withRole(std::string label, const std::string& role) {
    return element(std::move(label))->set(kAXRoleAttribute, role);
}

class SimulatedAccessibility : public Accessibility, public Workspace {
public:
    // Adds a running application; `windows` becomes its "AXWindows" unless `windowsError` is set.
    std::shared_ptr<SimulatedElement> addApplication(int32_t pid, std::optional<std::string> bundleIdentifier,
                                                     std::vector<AXUIElementRef> windows = {}) {
        std::lock_guard lock(mutex);
        auto application = element("app" + std::to_string(pid))->set(kAXWindowsAttribute, std::move(windows));
        applications[pid] = application;
        running.push_back({pid, std::move(bundleIdentifier), std::nullopt});
        return application;
    }

    // Every read so far, as "label.attribute".
    std::vector<std::string> reads() {
        std::lock_guard lock(mutex);
        return log;
    }

    bool trusted = true;
    int prompts = 0;
    std::optional<RunningApplication> frontmost;

    bool isProcessTrusted() override {
        std::lock_guard lock(mutex);
        log.push_back("trust");
        return trusted;
    }
    bool isProcessTrustedWithOptions(bool prompt) override {
        std::lock_guard lock(mutex);
        if (prompt && !trusted) ++prompts;
        return trusted;
    }
    AXUIElementRef createApplication(int32_t pid) override {
        std::lock_guard lock(mutex);
        auto found = applications.find(pid);
        if (found != applications.end()) return found->second;
        return element("app" + std::to_string(pid));
    }
    AXError copyAttributeValue(const AXUIElementRef& target, const std::string& attribute,
                               AXAttributeValue& value) override {
        std::lock_guard lock(mutex);
        value = std::monostate{};
        auto* simulated = dynamic_cast<SimulatedElement*>(target.get());
        if (!simulated) return kAXErrorIllegalArgument;
        log.push_back(simulated->label + "." + attribute);
        auto found = simulated->attributes.find(attribute);
        if (found == simulated->attributes.end()) return kAXErrorAttributeUnsupported;
        if (found->second.first == kAXErrorSuccess) value = found->second.second;
        return found->second.first;
    }

    std::vector<RunningApplication> runningApplications() override {
        std::lock_guard lock(mutex);
        log.push_back("runningApplications");
        return running;
    }
    std::optional<RunningApplication> frontmostApplication() override { return frontmost; }

private:
    std::mutex mutex;
    std::map<int32_t, std::shared_ptr<SimulatedElement>> applications;
    std::vector<RunningApplication> running;
    std::vector<std::string> log;
};

// Installs a fresh simulated provider as both ports for the lifetime of the object.
struct ScopedSimulatedAccessibility {
    ScopedSimulatedAccessibility() : provider(std::make_shared<SimulatedAccessibility>()) {
        installAccessibility(provider);
        installWorkspace(provider);
    }
    ~ScopedSimulatedAccessibility() {
        installAccessibility(nullptr);
        installWorkspace(nullptr);
    }
    std::shared_ptr<SimulatedAccessibility> provider;
};

} // namespace vopra::testing

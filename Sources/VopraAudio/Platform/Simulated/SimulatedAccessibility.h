#pragma once
// A scripted accessibility tree and workspace: applications with their elements, attributes that answer
// with a value or an error code, and a log of every read so a test can see what was asked.
//
//     auto desktop = std::make_shared<SimulatedAccessibility>();   // both ports of a test's platform
//     auto window = SimulatedElement::withRole("w", "AXWindow")->set(kAXTitleAttribute, std::string("Zoom
//     Meeting")); desktop->addApplication(42, "com.google.Chrome", {window});
//
// An application that stops answering: `fail(attribute, kApplicationNotAnswering)` on the read where it stops,
// as a provider reports it once the application's time ran out. One that is merely slow: `holdReads`.

#include "Platform/Accessibility.h"
#include "Platform/Workspace.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vopra {

// Build a tree before handing it to the provider; elements are not changed while it reads them.
class SimulatedElement : public AXUIElement, public std::enable_shared_from_this<SimulatedElement> {
public:
    explicit SimulatedElement(std::string label) : label(std::move(label)) {}

    static std::shared_ptr<SimulatedElement> make(std::string label);
    // An element whose "AXRole" is `role`.
    static std::shared_ptr<SimulatedElement> withRole(std::string label, const std::string& role);

    // Builders; each returns the element so a tree reads top-down.
    std::shared_ptr<SimulatedElement> set(const std::string& attribute, AXAttributeValue value);
    std::shared_ptr<SimulatedElement> fail(const std::string& attribute, AXError code);
    std::shared_ptr<SimulatedElement> children(std::vector<AXUIElementRef> elements);

    const std::string label; // names the element in the read log
    std::map<std::string, std::pair<AXError, AXAttributeValue>> attributes;
};

class SimulatedAccessibility : public Accessibility, public Workspace {
public:
    // Adds a running application, listed in the order added; `windows` becomes its "AXWindows".
    std::shared_ptr<SimulatedElement> addApplication(int32_t pid, std::optional<std::string> bundleIdentifier,
                                                     std::vector<AXUIElementRef> windows = {},
                                                     std::optional<std::string> localizedName = std::nullopt);
    void setTrusted(bool trusted);
    void setFrontmost(std::optional<RunningApplication> application);
    // How often the trust prompt would have been shown.
    int prompts();
    // While held, every attribute read waits until released, as a read of a busy application does.
    void holdReads(bool held);
    // Every read so far, as "label.attribute", plus "trust" and "runningApplications" for those questions.
    std::vector<std::string> reads();

    bool isProcessTrusted() override;
    bool isProcessTrustedWithOptions(bool prompt) override;
    AXUIElementRef createApplication(int32_t pid) override;
    AXError copyAttributeValue(const AXUIElementRef& element, const std::string& attribute,
                               AXAttributeValue& value) override;
    std::vector<RunningApplication> runningApplications() override;
    std::optional<RunningApplication> frontmostApplication() override;

private:
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;
    bool trusted = true;
    int promptCount = 0;
    std::optional<RunningApplication> frontmost;
    std::map<int32_t, std::shared_ptr<SimulatedElement>> applications;
    std::vector<RunningApplication> running;
    std::vector<std::string> log;
};

} // namespace vopra

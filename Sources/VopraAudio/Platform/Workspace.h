#pragma once
// The workspace port: the running applications and the frontmost one.
//
// A provider implements `Workspace`; components reach it through their platform. `NoWorkspace` stands in
// where there is none: no application runs and none is frontmost. Every call may come from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vopra {

struct RunningApplication {
    int32_t processIdentifier = 0;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> localizedName;

    friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

class Workspace {
public:
    virtual ~Workspace() = default;
    // In the order the system lists them.
    virtual std::vector<RunningApplication> runningApplications() = 0;
    virtual std::optional<RunningApplication> frontmostApplication() = 0;
};

class NoWorkspace final : public Workspace {
public:
    std::vector<RunningApplication> runningApplications() override { return {}; }
    std::optional<RunningApplication> frontmostApplication() override { return std::nullopt; }
};

} // namespace vopra

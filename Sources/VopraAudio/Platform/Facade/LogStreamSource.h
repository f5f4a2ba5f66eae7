#pragma once
// The session reports of a system that writes them to its log: the log tool's output, as a child process.
// The default source where a provider brings none of its own.

#include "Platform/Facade/ChildProcess.h"
#include "Platform/SessionReportSource.h"

#include <memory>
#include <string>
#include <vector>

namespace vopra {

// The system log tool streaming one subsystem, as a child process.
class LogStreamSource : public SessionReportSource {
public:
    static constexpr const char* defaultExecutable = "/usr/bin/log";
    static std::vector<std::string> defaultArguments() {
        return {"stream", "--predicate", "subsystem == 'com.apple.coremedia'", "--info"};
    }

    LogStreamSource(std::string executable = defaultExecutable,
                    std::vector<std::string> arguments = defaultArguments())
        : executable(std::move(executable)), arguments(std::move(arguments)) {}

    BackendStatus launch(Handlers handlers) override {
        ChildProcess::Handlers childHandlers{std::move(handlers.onLogOutput),
                                             std::move(handlers.onTermination)};
        auto launched = ChildProcess::launch(executable, arguments, std::move(childHandlers));
        if (!launched) return launched.error();
        process = std::move(*launched);
        return {};
    }
    void terminate() override {
        if (process) process->terminate();
    }

private:
    std::string executable;
    std::vector<std::string> arguments;
    std::unique_ptr<ChildProcess> process;
};

} // namespace vopra

#pragma once
// A child process whose standard output is read as it arrives. Started with posix_spawn (never through a
// shell); standard error goes to the null device; stdin, environment and working directory are ours.

#include "Platform/BackendError.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vopra {

class ChildProcess {
public:
    struct Handlers {
        // Each read of the child's stdout, on a reader thread; never called with an empty read.
        std::function<void(std::string_view bytes)> onOutput;
        // Once, on the reader thread, after the output has ended and the child has exited.
        std::function<void()> onTermination;
    };

    // Starts `executable` with `arguments`, or says why it could not.
    static BackendResult<std::unique_ptr<ChildProcess>>
    launch(const std::string& executable, const std::vector<std::string>& arguments, Handlers handlers);

    // Ends the child (SIGTERM, SIGKILL after two seconds) and joins the reader: the termination handler has
    // run when it returns.
    ~ChildProcess();
    void terminate(); // asks the child to end (SIGTERM); the termination handler still runs
    int pid() const;

private:
    struct State;
    ChildProcess(std::shared_ptr<State> state, std::thread reader);
    std::shared_ptr<State> state;
    std::thread reader;
};

} // namespace vopra

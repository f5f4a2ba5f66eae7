#include "Platform/Facade/ChildProcess.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vopra {

struct ChildProcess::State {
    pid_t pid = -1;
    std::mutex lock;
    std::condition_variable changed;
    bool exited = false; // reaped: the pid may belong to someone else now
};

namespace {
BackendError posixError(std::string what, int code) {
    const auto kind = code == ENOENT                    ? BackendError::Kind::notFound
                      : code == EACCES || code == EPERM ? BackendError::Kind::refused
                                                        : BackendError::Kind::failed;
    return BackendError{kind, "POSIX", code, std::move(what), std::strerror(code)};
}
} // namespace

BackendResult<std::unique_ptr<ChildProcess>> ChildProcess::launch(const std::string& executable,
                                                                  const std::vector<std::string>& arguments,
                                                                  Handlers handlers) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return posixError("pipe", errno);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int error = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (error != 0) {
        ::close(pipeFds[0]);
        return posixError("The file \u201C" + executable + "\u201D couldn\u2019t be started", error);
    }

    auto state = std::make_shared<State>();
    state->pid = pid;
    std::thread reader([state, fd = pipeFds[0], handlers = std::move(handlers)] {
        char buffer[16384];
        for (;;) {
            ssize_t count = ::read(fd, buffer, sizeof(buffer));
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) break;
            if (handlers.onOutput) handlers.onOutput(std::string_view(buffer, size_t(count)));
        }
        ::close(fd);
        int status = 0;
        while (::waitpid(state->pid, &status, 0) < 0 && errno == EINTR) {
        }
        {
            std::lock_guard guard(state->lock);
            state->exited = true;
        }
        state->changed.notify_all();
        if (handlers.onTermination) handlers.onTermination();
    });
    return std::unique_ptr<ChildProcess>(new ChildProcess(state, std::move(reader)));
}

ChildProcess::ChildProcess(std::shared_ptr<State> s, std::thread r)
    : state(std::move(s)), reader(std::move(r)) {}

// No thread of ours outlives the object: the program's exit must not race a reader still delivering.
ChildProcess::~ChildProcess() {
    if (reader.get_id() == std::this_thread::get_id()) { // released by its own handler: nothing to wait for
        reader.detach();
        return;
    }
    {
        std::unique_lock guard(state->lock);
        if (!state->exited) ::kill(state->pid, SIGTERM);
        if (!state->changed.wait_for(guard, std::chrono::seconds(2), [&] { return state->exited; })) {
            ::kill(state->pid, SIGKILL);
            // A grandchild that keeps the output open could still hold the reader; it is left to end then.
            if (!state->changed.wait_for(guard, std::chrono::seconds(2), [&] { return state->exited; })) {
                guard.unlock();
                reader.detach();
                return;
            }
        }
    }
    reader.join();
}

void ChildProcess::terminate() {
    std::lock_guard guard(state->lock);
    if (!state->exited) ::kill(state->pid, SIGTERM);
}

int ChildProcess::pid() const {
    return state->pid;
}

} // namespace vopra

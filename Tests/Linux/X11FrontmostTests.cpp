// The frontmost application from the X11 active window, on a display of its own (Xvfb) with no
// accessibility bus: the process the X server has for the window's client names it, and a window whose
// _NET_WM_PID is not that process (a sandbox's pid, or a lie) is named only by what it says of itself.

#include "Platform/Linux/AtspiAccessibility.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

using namespace vopra;
namespace fs = std::filesystem;

namespace vopra {
void PrintTo(const RunningApplication& app, std::ostream* os) {
    *os << "{pid " << app.processIdentifier << ", " << app.bundleIdentifier.value_or("(none)") << ", "
        << app.localizedName.value_or("(none)") << "}";
}
} // namespace vopra

namespace {

// Spawns `argv`; its standard output comes back through `output`, its input from `input` when given.
pid_t spawn(const std::vector<std::string>& argv, int* output, int* input = nullptr) {
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    for (int fd : {out[0], out[1], in[0], in[1]})
        posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(in[0]);
    *output = out[0];
    if (input)
        *input = in[1];
    else
        close(in[1]);
    return pid;
}

std::string readLine(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n')
        line.push_back(c);
    return line;
}

std::string commOf(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

class X11Frontmost : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root = fs::temp_directory_path() / ("vopra-x11-" + std::to_string(getpid()));
        fs::create_directories(root);
        // No session bus and no accessibility bus: only the X11 fallback answers.
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);
        unsetenv("AT_SPI_BUS_ADDRESS");
        unsetenv("WAYLAND_DISPLAY");
        int display = -1;
        xvfbPid =
            spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"}, &display);
        auto number = readLine(display);
        close(display);
        if (!number.empty()) setenv("DISPLAY", (":" + number).c_str(), 1);
    }
    static void TearDownTestSuite() {
        if (xvfbPid > 0) {
            kill(xvfbPid, SIGTERM);
            waitpid(xvfbPid, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    void SetUp() override {
        if (xvfbPid <= 0 || !std::getenv("DISPLAY")) GTEST_SKIP() << "Xvfb did not start";
    }
    void TearDown() override { closeWindow(); }

    // Shows the stand-in window, active, claiming what it is told to.
    pid_t showWindow(const std::string& pid, const std::string& instance, const std::string& className,
                     const std::string& gtkId) {
        closeWindow();
        int output = -1;
        windowPid = spawn({STAND_IN_WINDOW, pid, instance, className, gtkId}, &output, &windowInput);
        std::string ready = readLine(output);
        close(output);
        EXPECT_EQ(ready, "ready");
        return windowPid;
    }
    void closeWindow() {
        if (windowPid <= 0) return;
        close(windowInput);
        waitpid(windowPid, nullptr, 0);
        windowPid = -1;
    }

    static inline fs::path root;
    static inline pid_t xvfbPid = -1;
    pid_t windowPid = -1;
    int windowInput = -1;
};

TEST_F(X11Frontmost, AWindowWhosePidIsNotItsClientsIsNamedByItsOwnProperties) {
    struct Case {
        const char* name;
        std::string instance, className, gtkId;
        std::optional<RunningApplication> expected;
    };
    const Case cases[] = {
        {"application id and class", "meetingapp", "MeetingApp", "org.example.Meeting",
         RunningApplication{0, "org.example.Meeting", "MeetingApp"}},
        {"a known program's class", "chromium", "Chromium", "-",
         RunningApplication{0, "org.chromium.Chromium", "Chromium"}},
        {"a known program's application id", "-", "-", "org.mozilla.firefox",
         RunningApplication{0, "org.mozilla.firefox", "Firefox"}},
        {"class only", "-", "Editor", "-", RunningApplication{0, std::nullopt, "Editor"}},
        {"nothing to go by", "-", "-", "-", std::nullopt},
    };
    // Pid 2 is a kernel thread on the host; in a sandbox it is the application itself.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        showWindow("2", c.instance, c.className, c.gtkId);
        EXPECT_EQ(AtspiAccessibility::shared()->frontmostApplication(), c.expected);
    }
}

TEST_F(X11Frontmost, AWindowOfItsClientsProcessIsNamedFromTheProcess) {
    // Its own pid, or none: the server's pid for the client names it either way; its class does not.
    for (const char* claimed : {"self", "-"}) {
        SCOPED_TRACE(claimed);
        pid_t pid = showWindow(claimed, "meetingapp", "MeetingApp", "org.example.Meeting");
        ASSERT_FALSE(commOf(pid).empty());
        EXPECT_EQ(AtspiAccessibility::shared()->frontmostApplication(),
                  (RunningApplication{pid, applicationIdentifier(pid), commOf(pid)}));
    }
}

TEST_F(X11Frontmost, NoActiveWindowIsNoApplication) {
    EXPECT_EQ(AtspiAccessibility::shared()->frontmostApplication(), std::nullopt);
}

} // namespace

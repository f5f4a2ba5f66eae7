#pragma once
// Which application a process belongs to, by the identifiers desktops publish for applications
// (reverse-DNS desktop ids such as "com.google.Chrome"), with the application's own name when it is one we
// know. Used by the session reports, the browser detector and the frontmost-application answer.
//
// For a process, in order:
//   1. helper processes (Chromium and Electron utility, renderer, GPU and zygote processes, Firefox content
//      processes) stand for the main process of their application: their parent chain is followed up to
//      the first ancestor with the same executable that is no helper;
//   2. the Flatpak app id (/.flatpak-info under the process's root);
//   3. the snap name (the process's systemd cgroup, "snap.<name>.<app>...");
//   4. the table of known programs, by executable path or name, then by the name it was started as
//      (argv[0]: launchers such as google-chrome-stable exec the browser under their own name);
//   5. the desktop application id of the systemd cgroup ("app-<launcher>-<id>-<random>.scope",
//      "app-<id>@<random>.service").
// The executable comes before the cgroup: a program started by another one (a browser opened from a chat
// application's link, a tool run in a terminal whose tabs share its scope) lives in the starter's cgroup.
// Ids from 2, 3 and 5 that name a known program are turned into its canonical id; others are kept as they
// are.
//
// Reads /proc (or another root given to the constructor, for tests); every call may come from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vopra {

struct KnownApplication {
    std::string_view identifier; // canonical, as published on Flathub
    std::string_view name;       // the application's own name
    // Executables: a bare name matches the file name, one with a '/' the end of the path.
    std::vector<std::string_view> executables;
    // Names it is known by elsewhere: launcher names (argv[0]), desktop ids, snap names.
    std::vector<std::string_view> aliases;
};

struct ApplicationIdentity {
    std::string identifier;
    std::optional<std::string> name; // only for a known program
    int64_t mainPid = 0;             // the process the identity was read from (the helper's main process)

    friend bool operator==(const ApplicationIdentity&, const ApplicationIdentity&) = default;
};

// What a process's cgroup file says about the application it was launched as.
struct CgroupIdentity {
    std::optional<std::string> snapName;
    std::optional<std::string> desktopId; // unescaped, without ".desktop"

    friend bool operator==(const CgroupIdentity&, const CgroupIdentity&) = default;
};

class ApplicationIdentityResolver {
public:
    explicit ApplicationIdentityResolver(std::string procRoot = "/proc");

    // Nothing when none of the steps names the process (the caller keeps its own fallback).
    std::optional<ApplicationIdentity> resolve(int64_t pid) const;
    // The main process that a helper process works for; `pid` itself for any other process.
    int64_t mainProcess(int64_t pid) const;

    static const std::vector<KnownApplication>& knownApplications();
    static const KnownApplication* byExecutable(std::string_view path);
    static const KnownApplication* byAlias(std::string_view name);

    // The "name=" of the [Application] group of a .flatpak-info file.
    static std::optional<std::string> parseFlatpakInfo(std::string_view text);
    // The snap name or desktop application id in the last component of the process's cgroup path.
    static CgroupIdentity parseCgroup(std::string_view text);
    // Whether a command line (NUL-separated, as /proc/<pid>/cmdline) is a Chromium, Electron or Firefox helper.
    static bool isHelperCommandLine(std::string_view cmdline);

private:
    std::string path(int64_t pid, std::string_view entry) const;
    std::string read(int64_t pid, std::string_view entry) const;
    std::string executable(int64_t pid) const;
    int64_t parent(int64_t pid) const;

    std::string procRoot;
};

// The resolver over the real /proc.
const ApplicationIdentityResolver& applicationIdentities();

} // namespace vopra

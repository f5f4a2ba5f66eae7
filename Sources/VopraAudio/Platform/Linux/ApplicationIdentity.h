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
//
// A sound server's client is named by identifyClient: the process id a client gives is its own claim, and
// inside a PID namespace (Flatpak's sandbox) it is a number of that namespace, so it is taken only where the
// server names the sandbox or where the host's process of that number is the program the client says it is.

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

// What a sound server's client says about itself (application.process.id, application.process.binary,
// application.id, application.name), and the sandbox the server found on the client's socket (PipeWire's
// pulse server: pipewire.access.portal.app_id, pipewire.snap.id).
struct ClientClaims {
    int64_t pid = 0;
    std::string binary;
    std::string applicationId;
    std::string applicationName;
    std::string flatpakId;
    std::string snapId;
};

struct ClientIdentity {
    std::string identifier;
    std::string name;
    int64_t pid = 0;   // the host's process, 0 when none is known to be the client's
    std::string doubt; // why the claimed process was not taken ("does not exist here", "is kthreadd here")

    friend bool operator==(const ClientIdentity&, const ClientIdentity&) = default;
};

class ApplicationIdentityResolver {
public:
    explicit ApplicationIdentityResolver(std::string procRoot = "/proc");

    // Nothing when none of the steps names the process (the caller keeps its own fallback).
    std::optional<ApplicationIdentity> resolve(int64_t pid) const;
    // The main process that a helper process works for; `pid` itself for any other process.
    int64_t mainProcess(int64_t pid) const;

    // The Flatpak or snap a host process runs in, by its own sandbox record; nothing outside a sandbox.
    std::optional<ApplicationIdentity> sandboxIdentity(int64_t pid) const;
    // The host processes of the Flatpak `appId` that are `sandboxPid` in their own PID namespace.
    std::vector<int64_t> sandboxedProcesses(std::string_view appId, int64_t sandboxPid) const;
    // The process's command name (its first 15 bytes), as /proc gives it; empty when it is gone.
    std::string commandName(int64_t pid) const;
    ClientIdentity identifyClient(const ClientClaims& claims) const;
    // This process as a sound server's client names itself: its number, the file name of its executable
    // as the link reads (a deleted mark and all, as the client library takes it) and the Flatpak it runs
    // in. Read from the root's "self".
    ClientClaims ownClaims() const;

    static const std::vector<KnownApplication>& knownApplications();
    static const KnownApplication* byExecutable(std::string_view path);
    static const KnownApplication* byAlias(std::string_view name);

    // The "name=" of the [Application] group of a .flatpak-info file.
    static std::optional<std::string> parseFlatpakInfo(std::string_view text);
    // The snap name or desktop application id in the last component of the process's cgroup path.
    static CgroupIdentity parseCgroup(std::string_view text);
    // Whether a command line (NUL-separated, as /proc/<pid>/cmdline) is a Chromium, Electron or Firefox
    // helper.
    static bool isHelperCommandLine(std::string_view cmdline);
    // The process ids of the "NSpid:" line of /proc/<pid>/status, outermost namespace first.
    static std::vector<int64_t> parseNamespacePids(std::string_view status);

private:
    // `process`: a process number, or "self".
    std::string path(std::string_view process, std::string_view entry) const;
    std::string read(std::string_view process, std::string_view entry) const;
    std::string read(int64_t pid, std::string_view entry) const;
    std::string linkTarget(std::string_view process, std::string_view entry) const;
    std::string executable(int64_t pid) const;
    int64_t parent(int64_t pid) const;
    // When the sandbox record names no Flatpak, `cgroup` is the process's, read for the caller's next step.
    std::optional<ApplicationIdentity> sandboxIdentity(int64_t pid, CgroupIdentity& cgroup) const;
    // Nothing when the host's process `pid` is the program `binary` (an executable's file name, as
    // application.process.binary gives it; empty when the client names none). Otherwise why it is not, for
    // a diagnostic: "does not exist here", or "is <program> here". `command` is the process's command name
    // where it was read, so that it is read once.
    std::optional<std::string> claimDoubt(int64_t pid, std::string_view binary,
                                          std::optional<std::string>& command) const;

    std::string procRoot;
};

// The resolver over the real /proc.
const ApplicationIdentityResolver& applicationIdentities();

} // namespace vopra

/*
 * Works out which application a process or a sound server's client belongs to, mostly by reading
 * procfs under a root directory. Evidence is tried in order of strength: sandbox metadata, the
 * table of known programs, then the name of the systemd unit. identifyClient weighs a client's
 * claims against the processes seen here, and resolve does the part that starts from a process
 * number, climbing from a helper to its main process first. The parsers work on text alone, and
 * procfs is read afresh for each question, so a process that has ended simply yields empty text.
 */
#include "Platform/Linux/ApplicationIdentity.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vopra {

namespace {

// Helper processes are checked at most this far up; Chromium's deepest is renderer → zygote → zygote →
// sandbox launcher → browser.
constexpr int maxHelperDepth = 8;

// Gives the whole path when it has no slash. The result is a view into the argument and must not
// outlive it.
std::string_view baseName(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view withoutDeletedMark(std::string_view path) {
    constexpr std::string_view mark = " (deleted)"; // an executable replaced by an update while running
    if (path.ends_with(mark)) path.remove_suffix(mark.size());
    return path;
}

// Empty parts are kept: "a--b" split at '-' gives three parts, and an empty text gives one empty
// part, so the result never has zero parts. The parts are views into `text`.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        auto end = text.find(separator, start);
        parts.push_back(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// -1 marks a character that is no hex digit; unescapeUnitName then copies the text unchanged.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Unit names escape every byte outside [A-Za-z0-9:_.] as "\xNN" (systemd-escape).
std::string unescapeUnitName(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // The bound makes sure both digits exist. In "my\x2dapp" the digits give 2 * 16 + 13 = 45,
        // which is '-', so the result is "my-app"; a cut or malformed escape is copied as it
        // stands.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            int high = hexDigit(text[i + 2]), low = hexDigit(text[i + 3]);
            if (high >= 0 && low >= 0) {
                out += char(high * 16 + low);
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// "app-<launcher>-<id>-<random>.scope", "app-<id>-<random>.scope", "app-<launcher>-<id>@<random>.service",
// "app-<id>@<random>.service", "app-<id>.service". The id is escaped, so it holds no raw '-'.
std::optional<std::string> desktopIdOfUnit(std::string_view unit) {
    if (!unit.starts_with("app-")) return std::nullopt;
    unit.remove_prefix(4);
    std::vector<std::string_view> parts;
    if (unit.ends_with(".scope")) {
        unit.remove_suffix(6);
        parts = split(unit, '-');
        if (parts.size() < 2) return std::nullopt; // a scope always ends with its random part
        // "app-gnome-org.example.Notes-4321.scope" has the parts "gnome", "org.example.Notes" and
        // "4321" here; dropping the last leaves the id at the back.
        parts.pop_back();
    } else if (unit.ends_with(".service")) {
        unit.remove_suffix(8);
        // Without an '@', find gives npos and the whole unit is kept, which covers the plain
        // "app-<id>.service".
        unit = unit.substr(0, unit.find('@'));
        parts = split(unit, '-');
    } else {
        return std::nullopt;
    }
    // Only an optional launcher and the id may be left. More parts mean a raw '-' that escaping
    // would not have let through, so the name has none of the forms above.
    if (parts.empty() || parts.size() > 2 || parts.back().empty()) return std::nullopt;
    auto id = unescapeUnitName(parts.back());
    if (id.ends_with(".desktop")) id.resize(id.size() - 8);
    if (id.empty()) return std::nullopt;
    return id;
}

// An id found among the aliases takes the table's identifier and display name. Any other id is
// kept as it is, without a name, so that `named` can use the client's own. `mainPid` is passed
// through, 0 where the process is not known.
std::optional<ApplicationIdentity> fromId(const std::string& id, int64_t mainPid) {
    if (id.empty()) return std::nullopt;
    if (auto* known = ApplicationIdentityResolver::byAlias(id))
        return ApplicationIdentity{std::string(known->identifier), std::string(known->name), mainPid};
    return ApplicationIdentity{id, std::nullopt, mainPid};
}

// The identity a client is given: the resolved or sandbox identity where there is one, else the client's
// own words; the command name of the process only where that process is known to be the client.
ClientIdentity named(const std::optional<ApplicationIdentity>& identity, const ClientClaims& claims,
                     std::string_view command) {
    // Each step fills the identifier only while it is still empty. The name falls back to the
    // identifier, so both end up empty only when no source had anything to offer. The process
    // number and the doubt are left to the caller.
    ClientIdentity client;
    client.identifier = identity ? identity->identifier : claims.applicationId;
    if (client.identifier.empty()) client.identifier = claims.binary;
    if (client.identifier.empty()) client.identifier = command;
    if (client.identifier.empty()) client.identifier = claims.applicationName;
    client.name = identity && identity->name ? *identity->name : claims.applicationName;
    if (client.name.empty()) client.name = client.identifier;
    return client;
}

// A known program by what the client says it is, without looking at any process.
std::optional<ApplicationIdentity> knownByClaims(const ClientClaims& claims) {
    // The claimed program decides before the claimed application id. The process number stays 0
    // because no process was looked at.
    const KnownApplication* known = ApplicationIdentityResolver::byExecutable(claims.binary);
    if (!known) known = ApplicationIdentityResolver::byAlias(claims.applicationId);
    if (!known) return std::nullopt;
    return ApplicationIdentity{std::string(known->identifier), std::string(known->name), 0};
}

} // namespace

// Built on first use and never changed, so the pointers that byExecutable and byAlias hand out
// stay valid while the program runs. The lookups take the first match, so the order counts if two
// entries share a name.
const std::vector<KnownApplication>& ApplicationIdentityResolver::knownApplications() {
    static const std::vector<KnownApplication> applications = {
        {"com.google.Chrome",
         "Google Chrome",
         {"/google/chrome/chrome", "/google/chrome-beta/chrome", "/google/chrome-unstable/chrome"},
         {"google-chrome", "google-chrome-stable", "google-chrome-beta", "google-chrome-unstable"}},
        {"org.chromium.Chromium",
         "Chromium",
         {"chromium", "chromium-browser"},
         {"chromium", "chromium-browser", "chromium_chromium"}},
        {"com.microsoft.Edge",
         "Microsoft Edge",
         {"msedge"},
         {"microsoft-edge", "microsoft-edge-stable", "microsoft-edge-beta", "microsoft-edge-dev"}},
        {"com.brave.Browser",
         "Brave",
         {"brave"},
         {"brave", "brave-browser", "brave-browser-stable", "brave-browser-beta", "brave-browser-nightly"}},
        {"com.vivaldi.Vivaldi",
         "Vivaldi",
         {"vivaldi-bin"},
         {"vivaldi", "vivaldi-stable", "vivaldi-snapshot"}},
        {"com.opera.Opera", "Opera", {"opera"}, {"opera", "opera-beta", "opera-developer"}},
        {"org.mozilla.firefox",
         "Firefox",
         {"firefox", "firefox-esr", "firefox-bin"},
         {"firefox", "firefox-esr", "firefox-bin", "firefox_firefox"}},
        {"us.zoom.Zoom", "Zoom", {"zoom"}, {"zoom", "Zoom", "zoom-client", "ZoomLauncher"}},
        {"com.slack.Slack", "Slack", {"slack"}, {"slack"}},
        {"com.discordapp.Discord", "Discord", {"Discord"}, {"discord", "Discord"}},
        // Discord's test builds, each installed beside the stable one under a name of its own.
        {"com.discordapp.DiscordPTB", "Discord PTB", {"DiscordPTB"}, {"discord-ptb", "DiscordPTB"}},
        {"com.discordapp.DiscordCanary",
         "Discord Canary",
         {"DiscordCanary"},
         {"discord-canary", "DiscordCanary"}},
        {"com.github.IsmaelMartinez.teams_for_linux",
         "Teams for Linux",
         {"teams-for-linux"},
         {"teams-for-linux"}},
    };
    return applications;
}

const KnownApplication* ApplicationIdentityResolver::byExecutable(std::string_view path) {
    path = withoutDeletedMark(path);
    if (path.empty()) return nullptr;
    for (const auto& application : knownApplications()) {
        for (auto executable : application.executables) {
            // An entry with a slash is compared with the end of the path, so it holds under any
            // install prefix, but a bare file name can never match it. An entry without one must
            // equal the whole file name: "tool" fits "/opt/tool", not "/opt/tool-helper".
            bool matches = executable.find('/') == std::string_view::npos ? baseName(path) == executable
                                                                          : path.ends_with(executable);
            if (matches) return &application;
        }
    }
    return nullptr;
}

const KnownApplication* ApplicationIdentityResolver::byAlias(std::string_view name) {
    if (name.empty()) return nullptr;
    for (const auto& application : knownApplications()) {
        if (application.identifier == name) return &application;
        for (auto alias : application.aliases)
            if (alias == name) return &application;
    }
    return nullptr;
}

// Every section header sets the flag anew, so a "name=" in another section is passed over. Empty
// text, as read from a missing file, gives nothing, which is how callers tell that a process is
// not in a Flatpak.
std::optional<std::string> ApplicationIdentityResolver::parseFlatpakInfo(std::string_view text) {
    bool inApplication = false;
    for (auto line : split(text, '\n')) {
        if (line.starts_with("["))
            inApplication = line == "[Application]";
        else if (inApplication && line.starts_with("name=") && line.size() > 5)
            return std::string(line.substr(5));
    }
    return std::nullopt;
}

CgroupIdentity ApplicationIdentityResolver::parseCgroup(std::string_view text) {
    // The unified hierarchy ("0::/...") where there is one, else systemd's own ("N:name=systemd:/...").
    std::optional<std::string_view> unified, systemd;
    for (auto line : split(text, '\n')) {
        if (line.starts_with("0::"))
            unified = line.substr(3);
        else if (auto at = line.find(":name=systemd:"); at != std::string_view::npos)
            systemd = line.substr(at + 14);
    }
    // A unified path of just "/" names no unit, so systemd's own hierarchy is used then, if the
    // text has one.
    auto path = unified && *unified != "/" ? unified : systemd;
    CgroupIdentity identity;
    if (!path) return identity;
    auto unit = baseName(*path);
    if (unit.starts_with("snap.")) {
        // In "snap.editor.editor.scope" the next dot is at 11, and 11 - 5 = 6 characters give
        // "editor".
        auto name = unit.substr(5, unit.find('.', 5) - 5);
        if (!name.empty()) identity.snapName = std::string(name);
    } else {
        identity.desktopId = desktopIdOfUnit(unit);
    }
    return identity;
}

// The kernel separates the arguments with zero bytes. The search starts at 1 because argument 0 is
// the program itself; an empty command line therefore counts as no helper.
bool ApplicationIdentityResolver::isHelperCommandLine(std::string_view cmdline) {
    auto arguments = split(cmdline, '\0');
    for (size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i].starts_with("--type=") || arguments[i] == "-contentproc") return true;
    }
    return false;
}

// The NSpid line lists the numbers of one process from the outer namespace to the innermost:
// "NSpid: 4711 12" gives {4711, 12}. Without such a line the list is empty.
std::vector<int64_t> ApplicationIdentityResolver::parseNamespacePids(std::string_view status) {
    std::vector<int64_t> pids;
    for (auto line : split(status, '\n')) {
        if (!line.starts_with("NSpid:")) continue;
        std::istringstream fields{std::string(line.substr(6))};
        int64_t pid = 0;
        while (fields >> pid)
            pids.push_back(pid);
        break;
    }
    return pids;
}

ApplicationIdentityResolver::ApplicationIdentityResolver(std::string root) : procRoot(std::move(root)) {}

std::string ApplicationIdentityResolver::path(std::string_view process, std::string_view entry) const {
    return procRoot + "/" + std::string(process) + "/" + std::string(entry);
}

// A file that is missing or may not be read gives empty text instead of an error, and the callers
// rely on that. It is read to its end because procfs files generally report a size of 0.
std::string ApplicationIdentityResolver::read(std::string_view process, std::string_view entry) const {
    std::ifstream file(path(process, entry), std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string ApplicationIdentityResolver::read(int64_t pid, std::string_view entry) const {
    return read(std::to_string(pid), entry);
}

std::string ApplicationIdentityResolver::linkTarget(std::string_view process, std::string_view entry) const {
    char target[4096];
    auto link = path(process, entry);
    // readlink writes no terminating zero, so the string is built from the returned length. A
    // missing or unreadable link gives an empty string.
    auto length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) return "";
    return std::string(target, size_t(length));
}

std::string ApplicationIdentityResolver::executable(int64_t pid) const {
    return std::string(withoutDeletedMark(linkTarget(std::to_string(pid), "exe")));
}

std::string ApplicationIdentityResolver::commandName(int64_t pid) const {
    auto command = read(pid, "comm");
    if (command.ends_with('\n')) command.pop_back();
    return command;
}

int64_t ApplicationIdentityResolver::parent(int64_t pid) const {
    // The command name may hold spaces and parentheses; the fields after its last ')' are plain.
    auto stat = read(pid, "stat");
    // For "4711 (my (odd) app) S 1200" the text after the last ')' gives the state "S" and the
    // parent 1200. A process that has gone gives 0, which mainProcess takes as the end of the
    // climb.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    int64_t ppid = 0;
    fields >> state >> ppid;
    return ppid;
}

// Climbs to the first ancestor that is no helper, provided each step up, sandbox launchers apart,
// runs the same executable. If the chain breaks or gets too deep, the starting process is
// returned, not one from halfway. Without a readable executable there is nothing to compare, so
// the climb does not start.
int64_t ApplicationIdentityResolver::mainProcess(int64_t pid) const {
    auto helperExecutable = executable(pid);
    if (helperExecutable.empty()) return pid;
    int64_t current = pid;
    for (int depth = 0; depth < maxHelperDepth; ++depth) {
        if (!isHelperCommandLine(read(current, "cmdline"))) return current;
        int64_t up = parent(current);
        // Chrome may start its zygote through a setuid sandbox launcher of its own.
        for (int hop = 0; hop < 2 && up > 1 && baseName(executable(up)).ends_with("-sandbox"); ++hop)
            up = parent(up);
        if (up <= 1 || executable(up) != helperExecutable) return pid; // not one of its own: keep the helper
        current = up;
    }
    return pid;
}

std::optional<ApplicationIdentity> ApplicationIdentityResolver::sandboxIdentity(int64_t pid) const {
    if (pid <= 0) return std::nullopt;
    CgroupIdentity cgroup;
    return sandboxIdentity(pid, cgroup);
}

// `cgroup` is a second result: it is filled for every process that is not a Flatpak, even when
// nothing is returned, so resolve can use the desktop id without reading the file again.
std::optional<ApplicationIdentity>
ApplicationIdentityResolver::sandboxIdentity(int64_t pid, CgroupIdentity& cgroup) const {
    // The "root" entry leads through the process's own root directory, so this is the file as seen
    // inside its sandbox.
    if (auto flatpak = parseFlatpakInfo(read(pid, "root/.flatpak-info"))) return fromId(*flatpak, pid);
    cgroup = parseCgroup(read(pid, "cgroup"));
    if (cgroup.snapName) return fromId(*cgroup.snapName, pid);
    return std::nullopt;
}

// Numbers inside sandboxes repeat, as each sandbox counts for itself, so several processes can
// match and the caller has to choose. Sorting makes the result independent of the directory order.
std::vector<int64_t> ApplicationIdentityResolver::sandboxedProcesses(std::string_view appId,
                                                                     int64_t sandboxPid) const {
    std::vector<int64_t> found;
    if (appId.empty() || sandboxPid <= 0) return found;
    std::error_code error;
    // With `error` passed, a root that cannot be opened gives an empty walk instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(procRoot, error)) {
        const auto name = entry.path().filename().string();
        // Entries that are not all digits are no processes, and stoll could not convert them.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int64_t pid = std::stoll(name);
        // Only a process in a namespace of its own has a second, inner number.
        auto pids = parseNamespacePids(read(pid, "status"));
        if (pids.size() < 2 || pids.back() != sandboxPid) continue;
        if (parseFlatpakInfo(read(pid, "root/.flatpak-info")) == appId) found.push_back(pid);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Gives the words for a mismatch, or nothing when the claim fits. An empty `binary` claims
// nothing, so it is enough that the process exists. `command` is set only when the executable
// cannot be read, which saves identifyClient a second read.
std::optional<std::string>
ApplicationIdentityResolver::claimDoubt(int64_t pid, std::string_view binary,
                                        std::optional<std::string>& command) const {
    binary = withoutDeletedMark(binary);
    if (auto exe = executable(pid); !exe.empty()) {
        auto name = baseName(exe);
        if (binary.empty() || name == binary) return std::nullopt;
        return "is " + std::string(name) + " here";
    }
    // Another user's process or a kernel thread shows no executable, only its command name (15 bytes).
    command = commandName(pid);
    if (command->empty()) return "does not exist here";
    // The claim is cut to the kernel's length before comparing: "gnome-control-center" becomes
    // "gnome-control-c".
    if (binary.empty() || binary.substr(0, 15) == *command) return std::nullopt;
    return "is " + *command + " here";
}

// The server's own findings, Flatpak or snap, come before the process number, and the client's
// words stand alone only where that number is missing or doubtful. `pid` is set only when one
// process could be tied to the client.
ClientIdentity ApplicationIdentityResolver::identifyClient(const ClientClaims& claims) const {
    // The server found a Flatpak on the socket: the claimed number is one of the sandbox's own.
    if (!claims.flatpakId.empty()) {
        auto client = named(fromId(claims.flatpakId, 0), claims, "");
        auto processes = sandboxedProcesses(claims.flatpakId, claims.pid);
        if (processes.size() > 1) { // instances of one application: the one running the claimed program
            std::erase_if(processes, [&](int64_t pid) { return baseName(executable(pid)) != claims.binary; });
        }
        // With no match, or several left, the number stays unset, since picking one would be a
        // guess.
        if (processes.size() == 1) client.pid = processes.front();
        return client;
    }
    std::optional<std::string> doubt, command;
    if (claims.pid > 0) doubt = claimDoubt(claims.pid, claims.binary, command);
    // A snap shares the host's process numbers; the server's word names it either way.
    if (!claims.snapId.empty()) {
        auto client = named(fromId(claims.snapId, 0), claims, "");
        // A doubt only withholds the process number here; the snap's name stands.
        if (claims.pid > 0 && !doubt) client.pid = claims.pid;
        return client;
    }
    if (claims.pid <= 0 || doubt) {
        // The process under a doubtful number may be an unrelated one, so resolve is not asked
        // about it.
        auto client = named(knownByClaims(claims), claims, "");
        if (doubt) client.doubt = *doubt;
        return client;
    }
    if (!command) command = commandName(claims.pid);
    auto client = named(resolve(claims.pid), claims, *command);
    client.pid = claims.pid;
    return client;
}

std::optional<ApplicationIdentity> ApplicationIdentityResolver::resolve(int64_t pid) const {
    if (pid <= 0) return std::nullopt;
    int64_t main = mainProcess(pid);
    CgroupIdentity cgroup;
    if (auto sandboxed = sandboxIdentity(main, cgroup)) return sandboxed;
    const KnownApplication* known = byExecutable(executable(main));
    if (!known) {
        auto cmdline = read(main, "cmdline");
        // c_str() ends the view at the first zero byte, which leaves argument 0 alone. A program
        // whose executable is not in the table can still be known by the name it was started
        // under.
        known = byAlias(baseName(std::string_view(cmdline.c_str())));
    }
    if (known) return ApplicationIdentity{std::string(known->identifier), std::string(known->name), main};
    // Tried last because child processes inherit the cgroup: a program started from a terminal can
    // sit in the terminal's unit.
    if (cgroup.desktopId) return fromId(*cgroup.desktopId, main);
    return std::nullopt;
}

// Describes this process in the terms a client would use. Inside a Flatpak, getpid gives the
// sandbox's own number, which is what identifyClient expects beside a `flatpakId`.
ClientClaims ApplicationIdentityResolver::ownClaims() const {
    ClientClaims claims;
    claims.pid = getpid();
    claims.binary = std::string(baseName(linkTarget("self", "exe")));
    claims.flatpakId = parseFlatpakInfo(read("self", "root/.flatpak-info")).value_or("");
    return claims;
}

// One resolver with the default root for the whole program, made on the first call; the language
// runs that initialisation once even if several threads arrive together.
const ApplicationIdentityResolver& applicationIdentities() {
    static const ApplicationIdentityResolver resolver;
    return resolver;
}

} // namespace vopra

#include "Platform/Linux/ApplicationIdentity.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vopra {

namespace {

// Helper processes are checked at most this far up; Chromium's deepest is renderer → zygote → zygote →
// sandbox launcher → browser.
constexpr int maxHelperDepth = 8;

std::string_view baseName(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view withoutDeletedMark(std::string_view path) {
    constexpr std::string_view mark = " (deleted)"; // an executable replaced by an update while running
    if (path.ends_with(mark)) path.remove_suffix(mark.size());
    return path;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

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
        parts.pop_back();
    } else if (unit.ends_with(".service")) {
        unit.remove_suffix(8);
        unit = unit.substr(0, unit.find('@'));
        parts = split(unit, '-');
    } else {
        return std::nullopt;
    }
    if (parts.empty() || parts.size() > 2 || parts.back().empty()) return std::nullopt;
    auto id = unescapeUnitName(parts.back());
    if (id.ends_with(".desktop")) id.resize(id.size() - 8);
    if (id.empty()) return std::nullopt;
    return id;
}

std::optional<ApplicationIdentity> fromId(const std::string& id, int64_t mainPid) {
    if (id.empty()) return std::nullopt;
    if (auto* known = ApplicationIdentityResolver::byAlias(id))
        return ApplicationIdentity{std::string(known->identifier), std::string(known->name), mainPid};
    return ApplicationIdentity{id, std::nullopt, mainPid};
}

} // namespace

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
        {"com.discordapp.DiscordCanary", "Discord Canary", {"DiscordCanary"}, {"discord-canary", "DiscordCanary"}},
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
    auto path = unified && *unified != "/" ? unified : systemd;
    CgroupIdentity identity;
    if (!path) return identity;
    auto unit = baseName(*path);
    if (unit.starts_with("snap.")) {
        auto name = unit.substr(5, unit.find('.', 5) - 5);
        if (!name.empty()) identity.snapName = std::string(name);
    } else {
        identity.desktopId = desktopIdOfUnit(unit);
    }
    return identity;
}

bool ApplicationIdentityResolver::isHelperCommandLine(std::string_view cmdline) {
    auto arguments = split(cmdline, '\0');
    for (size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i].starts_with("--type=") || arguments[i] == "-contentproc") return true;
    }
    return false;
}

ApplicationIdentityResolver::ApplicationIdentityResolver(std::string root) : procRoot(std::move(root)) {}

std::string ApplicationIdentityResolver::path(int64_t pid, std::string_view entry) const {
    return procRoot + "/" + std::to_string(pid) + "/" + std::string(entry);
}

std::string ApplicationIdentityResolver::read(int64_t pid, std::string_view entry) const {
    std::ifstream file(path(pid, entry), std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string ApplicationIdentityResolver::executable(int64_t pid) const {
    char target[4096];
    auto link = path(pid, "exe");
    auto length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) return "";
    return std::string(withoutDeletedMark(std::string_view(target, size_t(length))));
}

int64_t ApplicationIdentityResolver::parent(int64_t pid) const {
    // The command name may hold spaces and parentheses; the fields after its last ')' are plain.
    auto stat = read(pid, "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    int64_t ppid = 0;
    fields >> state >> ppid;
    return ppid;
}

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

std::optional<ApplicationIdentity> ApplicationIdentityResolver::resolve(int64_t pid) const {
    if (pid <= 0) return std::nullopt;
    int64_t main = mainProcess(pid);
    if (auto flatpak = parseFlatpakInfo(read(main, "root/.flatpak-info"))) return fromId(*flatpak, main);
    auto cgroup = parseCgroup(read(main, "cgroup"));
    if (cgroup.snapName) return fromId(*cgroup.snapName, main);
    const KnownApplication* known = byExecutable(executable(main));
    if (!known) {
        auto cmdline = read(main, "cmdline");
        known = byAlias(baseName(std::string_view(cmdline.c_str())));
    }
    if (known) return ApplicationIdentity{std::string(known->identifier), std::string(known->name), main};
    if (cgroup.desktopId) return fromId(*cgroup.desktopId, main);
    return std::nullopt;
}

const ApplicationIdentityResolver& applicationIdentities() {
    static const ApplicationIdentityResolver resolver;
    return resolver;
}

} // namespace vopra

/*
 * Checks how a Linux process, or a client of a sound server, is turned into the identity of the
 * application it belongs to. The text parsers and the table of known programs are tested alone on
 * literal input. The resolver is then tested whole against a fake process folder on disk: a test
 * fills the folder, builds a resolver over its path and compares the answers for chosen process
 * numbers. Rows of a table share one expectation, so a scoped trace names the row that failed.
 */
#include "Platform/Linux/ApplicationIdentity.h"

#include "AudioSessionMonitor.h"
#include "BrowserTabDetector.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace vopra;

namespace {

// The parser gets the text of a whole cgroup file and must yield a snap name, a desktop id or
// nothing. For app-gnome-google\x2dchrome-4242.scope the app prefix, the launcher gnome and the
// random 4242 go, and systemd's escape \x2d turns back into a dash, which leaves google-chrome.
TEST(ApplicationIdentityParsers, Cgroup) {
    struct Case {
        const char* name;
        std::string text;
        // The first member is the snap name and the second the desktop id. Both stay empty when
        // the unit names no application.
        CgroupIdentity expected;
    };
    // The path above a user's application units. Rows append a unit and a newline, so only the
    // last path component differs between them.
    const std::string user = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/";
    // An unescaped dash separates the parts of a unit name. In app-gnome-firefox-esr-99.scope,
    // taking off 99 still leaves two dashes, so launcher and id cannot be told apart and nothing
    // is expected. In the hybrid row the answer has to come from the name=systemd line, because
    // the 0:: line holds only the root.
    const Case cases[] = {
        {"GNOME scope, escaped dash",
         user + "app-gnome-google\\x2dchrome-4242.scope\n",
         {{}, "google-chrome"}},
        {"scope without launcher", user + "app-org.kde.konsole-8a1b2c.scope\n", {{}, "org.kde.konsole"}},
        {"Flatpak scope", user + "app-flatpak-com.slack.Slack-31337.scope\n", {{}, "com.slack.Slack"}},
        {"service with random part", user + "app-gnome-firefox\\x2desr@b3f1.service\n", {{}, "firefox-esr"}},
        {"service without launcher",
         user + "app-com.discordapp.Discord@1.service\n",
         {{}, "com.discordapp.Discord"}},
        {"plain service", user + "app-teams\\x2dfor\\x2dlinux.service\n", {{}, "teams-for-linux"}},
        {"desktop suffix dropped", user + "app-kde-us.zoom.Zoom.desktop-77.scope\n", {{}, "us.zoom.Zoom"}},
        {"snap", user + "snap.zoom-client.zoom-client-5d3c.scope\n", {"zoom-client", {}}},
        {"hybrid hierarchy",
         "12:pids:/user.slice\n1:name=systemd:/user.slice/app-gnome-slack-77.scope\n0::/\n",
         {{}, "slack"}},
        {"terminal tab", user + "vte-spawn-1a2b3c.scope\n", {}},
        {"a slice is no application", user + "app-gnome\\x2dsession\\x2dmanager.slice\n", {}},
        {"unescaped dash is not guessed at", user + "app-gnome-firefox-esr-99.scope\n", {}},
        {"scope without its random part", user + "app-.scope\n", {}},
        {"root", "0::/\n", {}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ApplicationIdentityResolver::parseCgroup(c.text), c.expected);
    }
}

// Only a name inside the [Application] group counts: the same key under [Runtime] gives no value,
// and a group placed before [Application] must not hide it. An empty name is treated like a
// missing one, so callers never get an empty id.
TEST(ApplicationIdentityParsers, FlatpakInfo) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"[Application]\nname=com.google.Chrome\nruntime=runtime/org.freedesktop.Platform/x86_64/23.08\n",
         "com.google.Chrome"},
        {"[Instance]\ninstance-id=1\n[Application]\nname=us.zoom.Zoom\n", "us.zoom.Zoom"},
        {"[Runtime]\nname=org.freedesktop.Platform\n", std::nullopt},
        {"[Application]\nname=\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ApplicationIdentityResolver::parseFlatpakInfo(text), expected);
    }
}

// The numbers are kept in the order of the NSpid line, from the outermost namespace to the
// innermost. The first row also has Tgid and NSpgid lines with the same numbers, so matching the
// wrong key or adding up several lines would show. Without an NSpid line the result is empty; the
// plain Pid line is no substitute.
TEST(ApplicationIdentityParsers, NamespacePids) {
    const std::pair<const char*, std::vector<int64_t>> cases[] = {
        {"Name:\tzoom\nTgid:\t5021\nNSpid:\t5021\t2\nNSpgid:\t5021\t2\n", {5021, 2}},
        {"Name:\tbash\nNSpid:\t77\n", {77}},
        {"NSpid:\t900\t40\t2\n", {900, 40, 2}}, // a sandbox inside a sandbox: the innermost last
        {"Name:\told kernel\nPid:\t5\n", {}},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ApplicationIdentityResolver::parseNamespacePids(text), expected);
    }
}

// Paths and aliases go through separate lookups, because a file name alone can mislead: chrome
// counts under /opt/google/chrome, but not in a Chromium build folder. Aliases are matched as
// whole names, so Chromium with a capital finds nothing. The kernel's " (deleted)" mark on a
// replaced executable must not stop a path from matching.
TEST(ApplicationIdentityTable, ExecutablesAndLaunchers) {
    struct Case {
        const char* name;
        bool isExecutable; // else an alias: argv[0], desktop id or snap name
        // No value means that the table must not know the name.
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"/opt/google/chrome/chrome", true, "com.google.Chrome"},
        {"/opt/google/chrome-beta/chrome", true, "com.google.Chrome"},
        {"/usr/lib/chromium/chromium", true, "org.chromium.Chromium"},
        {"/usr/lib/chromium-browser/chromium-browser", true, "org.chromium.Chromium"},
        {"/opt/microsoft/msedge/msedge", true, "com.microsoft.Edge"},
        {"/opt/brave.com/brave/brave", true, "com.brave.Browser"},
        {"/opt/vivaldi/vivaldi-bin", true, "com.vivaldi.Vivaldi"},
        {"/usr/lib/x86_64-linux-gnu/opera/opera", true, "com.opera.Opera"},
        {"/usr/lib/firefox-esr/firefox-esr", true, "org.mozilla.firefox"},
        {"/home/u/firefox/firefox-bin", true, "org.mozilla.firefox"},
        {"/usr/lib/firefox/firefox", true, "org.mozilla.firefox"},
        {"/opt/zoom/zoom", true, "us.zoom.Zoom"},
        {"/usr/lib/slack/slack (deleted)", true, "com.slack.Slack"},
        {"/usr/share/discord/Discord", true, "com.discordapp.Discord"},
        {"/usr/share/discord-ptb/DiscordPTB", true, "com.discordapp.DiscordPTB"},
        {"/usr/share/discord-canary/DiscordCanary", true, "com.discordapp.DiscordCanary"},
        {"discord-ptb", false, "com.discordapp.DiscordPTB"},
        {"com.discordapp.DiscordCanary", false, "com.discordapp.DiscordCanary"}, // its Flatpak
        {"/opt/teams-for-linux/teams-for-linux", true, "com.github.IsmaelMartinez.teams_for_linux"},
        {"/home/dev/chromium/src/out/Release/chrome", true, std::nullopt}, // "chrome" alone is not Google's
        {"/usr/bin/parecord", true, std::nullopt},
        {"google-chrome-stable", false, "com.google.Chrome"},
        {"microsoft-edge-stable", false, "com.microsoft.Edge"},
        {"brave-browser", false, "com.brave.Browser"},
        {"vivaldi-stable", false, "com.vivaldi.Vivaldi"},
        {"firefox_firefox", false, "org.mozilla.firefox"},
        {"zoom-client", false, "us.zoom.Zoom"},
        {"com.slack.Slack", false, "com.slack.Slack"},
        {"Chromium", false, std::nullopt},
        {"", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both lookups return a pointer that is null for an unknown name.
        auto* known = c.isExecutable ? ApplicationIdentityResolver::byExecutable(c.name)
                                     : ApplicationIdentityResolver::byAlias(c.name);
        // The null pointer becomes an empty optional, so known and unknown rows share one
        // comparison and a failure prints both identifiers.
        EXPECT_EQ(known ? std::optional<std::string>(known->identifier) : std::nullopt, c.expected);
    }
    // The browsers among them are the detector's, and the meeting applications are meeting applications.
    for (const auto& application : ApplicationIdentityResolver::knownApplications()) {
        std::string id(application.identifier);
        // Browsers are picked out by display name. A browser added to the table but not to this
        // list would be taken for a meeting application and looked up in the wrong set.
        bool isBrowser = application.name == "Google Chrome" || application.name == "Chromium" ||
                         application.name == "Microsoft Edge" || application.name == "Brave" ||
                         application.name == "Vivaldi" || application.name == "Opera" ||
                         application.name == "Firefox";
        // Ties the table to the two other lists: an identifier that the resolver gives out but the
        // matching list lacks would be recognised here and ignored there.
        if (isBrowser)
            EXPECT_TRUE(BrowserTabDetector::knownBrowsers().contains(id)) << id;
        else
            EXPECT_TRUE(AudioSessionMonitor::meetingAppBundles().contains(id)) << id;
    }
}

// A /proc of the test's own: each process a folder with exe (a link, dangling as it may be; none for a
// kernel thread or another user's process), cmdline, comm, stat, status with the process's numbers in its
// namespaces, cgroup and optionally root/.flatpak-info.
class FakeProc {
public:
    // The test process's number keeps parallel runs apart, and leftovers of an earlier run with
    // the same number are cleared first. Two objects in one process would share the folder and the
    // second would empty it, so only one may live at a time.
    FakeProc() {
        root = std::filesystem::temp_directory_path() / ("vopra-proc-" + std::to_string(getpid()));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
    }
    // Removal does not follow symbolic links, so the programs that the exe links point to, such as
    // /bin/bash, are left alone.
    ~FakeProc() { std::filesystem::remove_all(root); }

    // The tests fill this by position, so the order of the members matters. The defaults at the
    // end let a row stop after argv.
    struct Process {
        int64_t pid;
        int64_t ppid;
        // Empty means that no exe link is made, as for a process whose executable cannot be read.
        std::string exe;
        std::vector<std::string> argv;
        // A plain login session, which names no application: a process with this default has to be
        // recognised by its executable, its arguments or its parents.
        std::string cgroup = "0::/user.slice/user-1000.slice/session-2.scope\n";
        // When set, the text becomes the .flatpak-info file under the process's own root.
        std::optional<std::string> flatpakInfo = std::nullopt;
        std::vector<int64_t> innerPids = {}; // its numbers in the PID namespaces below the host's
        std::string comm = "";               // unless the executable's file name
    };
    // The folder is named after the host's number for the process, as in the real /proc.
    void add(const Process& p) { addAt(root / std::to_string(p.pid), p); }
    // The process that reads the folder, as "self".
    void addSelf(const Process& p) { addAt(root / "self", p); }
    std::string path() const { return root.string(); }

private:
    void addAt(const std::filesystem::path& dir, const Process& p) {
        std::filesystem::create_directories(dir);
        // The target need not exist, since only the text of the link matters. Adding a process
        // with an executable twice throws here, because the link is already there.
        if (!p.exe.empty()) std::filesystem::create_symlink(p.exe, dir / "exe");
        std::string cmdline;
        // Each argument ends with a NUL byte, as the kernel writes it. The character is appended,
        // not a string literal, which would end at the NUL and add nothing.
        for (const auto& arg : p.argv)
            cmdline += arg + '\0';
        write(dir / "cmdline", cmdline);
        // The kernel keeps 15 bytes of a command name, so longer file names are cut the same way.
        // Without an executable the name has to be given by hand, already cut.
        std::string comm =
            p.comm.empty() ? std::filesystem::path(p.exe).filename().string().substr(0, 15) : p.comm;
        write(dir / "comm", comm + "\n");
        // The parent's number is the fourth field, after the number, the name in parentheses and
        // the state. Only the start of the real line is written.
        write(dir / "stat",
              std::to_string(p.pid) + " (" + comm + ") S " + std::to_string(p.ppid) + " 1 1 0 -1\n");
        // The host's number comes first and the inner ones follow, tab separated: process 200 with
        // inner number 2 gives 200, then 2.
        std::string nspid = "NSpid:\t" + std::to_string(p.pid);
        for (auto inner : p.innerPids) {
            nspid += '\t';
            nspid += std::to_string(inner);
        }
        write(dir / "status", "Name:\t" + comm + "\n" + nspid + "\n");
        write(dir / "cgroup", p.cgroup);
        if (p.flatpakInfo) {
            // In the real /proc, root leads to the file system as the process sees it. Here a
            // plain folder stands in its place, and processes outside a Flatpak have none.
            std::filesystem::create_directories(dir / "root");
            write(dir / "root" / ".flatpak-info", *p.flatpakInfo);
        }
    }
    static void write(const std::filesystem::path& file, const std::string& text) {
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before a resolver reads it.
        std::ofstream(file, std::ios::binary) << text;
    }
    std::filesystem::path root;
};

// Shows which source of identity wins. Process 162 runs Zoom inside a scope named after Slack and
// must come out as Zoom, because the executable goes before the scope. Process 130 has an unknown
// executable, so its argv[0] decides. The number in the result is that of the application's main
// process, not of the helper asked about.
TEST(ApplicationIdentityResolver, StepsInOrder) {
    const std::string app = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/";
    const std::string chrome = "/opt/google/chrome/chrome";
    FakeProc proc;
    // The parent numbers form the trees that the resolver climbs. Renderer 104 hangs below zygote
    // 103, sandbox 102 and the browser 100, whose parent 1 has no folder here, so the climb has to
    // end there.
    const FakeProc::Process processes[] = {
        {100, 1, chrome, {"/usr/bin/google-chrome-stable", "https://meet.google.com"}},
        {101, 100, chrome, {chrome, "--type=utility", "--utility-sub-type=audio.mojom.AudioService"}},
        {102,
         100,
         "/opt/google/chrome/chrome-sandbox",
         {"/opt/google/chrome/chrome-sandbox", chrome, "--type=zygote"}},
        {103, 102, chrome, {chrome, "--type=zygote"}},
        {104, 103, chrome, {chrome, "--type=renderer"}},
        {110, 1, "/usr/lib/firefox-esr/firefox-esr", {"firefox-esr"}},
        {111,
         110,
         "/usr/lib/firefox-esr/firefox-esr",
         {"/usr/lib/firefox-esr/firefox-esr", "-contentproc", "8"}},
        {120, 1, "/bin/bash", {"bash"}},
        {121, 120, "/opt/acme/acme", {"/opt/acme/acme", "--type=gpu-process"}},
        {130, 1, "/tmp/standin/recorder", {"/usr/bin/microsoft-edge-stable"}},
        {140,
         1,
         "/app/slack/slack",
         {"/app/slack/slack"},
         app + "app-flatpak-com.slack.Slack-1.scope\n",
         "[Application]\nname=com.slack.Slack\n"},
        {141,
         1,
         "/app/bin/notes",
         {"notes"},
         app + "app-flatpak-org.example.Notes-2.scope\n",
         "[Application]\nname=org.example.Notes\n"},
        {150,
         1,
         "/snap/firefox/4000/usr/lib/firefox/firefox",
         {"/snap/firefox/4000/usr/lib/firefox/firefox"},
         app + "snap.firefox.firefox-0e2c.scope\n"},
        {151, 1, "/snap/obs-studio/1/usr/bin/obs", {"obs"}, app + "snap.obs-studio.obs-studio-1.scope\n"},
        {160, 1, "/usr/bin/python3", {"python3", "notes.py"}, app + "app-gnome-org.example.Notes-9.scope\n"},
        {161, 1, "/usr/bin/python3", {"python3"}, app + "app-gnome-google\\x2dchrome-9.scope\n"},
        {162, 1, "/opt/zoom/zoom", {"/opt/zoom/zoom"}, app + "app-gnome-com.slack.Slack-5.scope\n"},
        {170, 1, "/usr/bin/parecord", {"parecord", "--raw", "/dev/null"}},
    };
    // All processes are on disk before the resolver exists, so the test does not depend on when it
    // reads them.
    for (const auto& p : processes)
        proc.add(p);
    ApplicationIdentityResolver resolver(proc.path());

    struct Case {
        const char* name;
        int64_t pid;
        std::optional<ApplicationIdentity> expected;
    };
    // An identity without a display name belongs to a program outside the table: the sandbox, snap
    // or desktop id is passed on as it stands. Row 121 looks like a helper by its --type argument,
    // but its parent is a shell, so it must not be given the shell's identity or one of its own.
    const Case cases[] = {
        {"menu-started Chrome", 100, ApplicationIdentity{"com.google.Chrome", "Google Chrome", 100}},
        {"Chrome's audio service", 101, ApplicationIdentity{"com.google.Chrome", "Google Chrome", 100}},
        {"renderer below zygote and sandbox", 104,
         ApplicationIdentity{"com.google.Chrome", "Google Chrome", 100}},
        {"Firefox content process", 111, ApplicationIdentity{"org.mozilla.firefox", "Firefox", 110}},
        {"helper of another program's child", 121, std::nullopt},
        {"launcher name only", 130, ApplicationIdentity{"com.microsoft.Edge", "Microsoft Edge", 130}},
        {"Flatpak of a known program", 140, ApplicationIdentity{"com.slack.Slack", "Slack", 140}},
        {"Flatpak of another program", 141, ApplicationIdentity{"org.example.Notes", std::nullopt, 141}},
        {"snap of a known program", 150, ApplicationIdentity{"org.mozilla.firefox", "Firefox", 150}},
        {"snap of another program", 151, ApplicationIdentity{"obs-studio", std::nullopt, 151}},
        {"desktop id of another program", 160, ApplicationIdentity{"org.example.Notes", std::nullopt, 160}},
        {"desktop id of a known program", 161,
         ApplicationIdentity{"com.google.Chrome", "Google Chrome", 161}},
        {"executable before the starter's scope", 162, ApplicationIdentity{"us.zoom.Zoom", "Zoom", 162}},
        {"unknown", 170, std::nullopt},
        {"no such process", 999, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolver.resolve(c.pid), c.expected);
    }
    // Process 121 is its own main process, since its parent runs another program. Process 100 is
    // already at the top of its tree.
    EXPECT_EQ(resolver.mainProcess(121), 121);
    EXPECT_EQ(resolver.mainProcess(100), 100);
}

// A sound server's clients: what each says of itself and what the server adds, against the host's processes.
// The two Flatpaks and the kernel thread below all go by the number 2.
TEST(ApplicationIdentityResolver, SoundServerClients) {
    const std::string app = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/";
    const std::string chrome = "/opt/google/chrome/chrome";
    FakeProc proc;
    // Number 2 is a kernel thread on the host and also the inner number of 200, 210, 220 and 230.
    // A claimed 2 therefore says nothing until the sandbox is known.
    const FakeProc::Process processes[] = {
        {2, 0, "", {}, "0::/\n", std::nullopt, {}, "kthreadd"},
        {100, 1, chrome, {chrome}},
        {150,
         1,
         "/snap/firefox/4000/usr/lib/firefox/firefox",
         {"firefox"},
         app + "snap.firefox.firefox-0e2c.scope\n"},
        {170, 1, "/usr/bin/parecord", {"parecord", "--raw", "/dev/null"}},
        {200,
         199,
         "/app/extra/zoom/zoom",
         {"/app/extra/zoom/zoom"},
         app + "app-flatpak-us.zoom.Zoom-1.scope\n",
         "[Application]\nname=us.zoom.Zoom\n",
         {2}},
        {210,
         209,
         "/app/slack/slack",
         {"/app/slack/slack"},
         app + "app-flatpak-com.slack.Slack-2.scope\n",
         "[Application]\nname=com.slack.Slack\n",
         {2}},
        // One application, two sandboxes: a second instance's helper has the number too.
        {220, 219, "/app/bin/notes", {"notes"}, app, "[Application]\nname=org.example.Notes\n", {2}},
        {230,
         229,
         "/app/bin/notes-sync",
         {"notes-sync"},
         app,
         "[Application]\nname=org.example.Notes\n",
         {2}},
        // Another user's processes: no executable to read, only the command name (cut to 15 bytes).
        {400, 1, "", {"pacat"}, app, std::nullopt, {}, "pacat"},
        {401, 1, "", {"gnome-sound-recorder"}, app, std::nullopt, {}, "gnome-sound-rec"},
    };
    for (const auto& p : processes)
        proc.add(p);
    ApplicationIdentityResolver resolver(proc.path());

    struct Case {
        const char* name;
        // In order: process number, program, application id, display name, Flatpak id and snap
        // name. The last two are the server's word, the others the client's.
        ClientClaims claims;
        // In order: identifier, display name, host process and the reason why the claimed number
        // was turned down. Process 0 means that no host process could be tied to the client.
        ClientIdentity expected;
    };
    // For number 2 in us.zoom.Zoom the answer is 200, the process with that Flatpak id and the
    // inner number 2. For Notes both 220 and 230 fit, and the program name notes picks 220.
    // Without an application id the program name serves as the identifier, and without that the
    // display name. A claimed gnome-sound-recorder must match the 15 bytes gnome-sound-rec.
    const Case cases[] = {
        // The server names the sandbox: its process on the host has the claimed number inside it.
        {"Flatpak of the server's word",
         {2, "zoom", "", "zoom", "us.zoom.Zoom", ""},
         {"us.zoom.Zoom", "Zoom", 200, ""}},
        {"another Flatpak, same number",
         {2, "slack", "", "", "com.slack.Slack", ""},
         {"com.slack.Slack", "Slack", 210, ""}},
        {"instances told apart by program",
         {2, "notes", "", "Notes", "org.example.Notes", ""},
         {"org.example.Notes", "Notes", 220, ""}},
        {"sandbox process gone", {9, "zoom", "", "", "us.zoom.Zoom", ""}, {"us.zoom.Zoom", "Zoom", 0, ""}},
        {"snap of the server's word",
         {150, "firefox", "", "", "", "firefox"},
         {"org.mozilla.firefox", "Firefox", 150, ""}},
        {"snap whose number is a stranger's",
         {2, "zoom", "", "", "", "zoom-client"},
         {"us.zoom.Zoom", "Zoom", 0, ""}},
        // Only the client's word: its number counts where the host's process is the program it names.
        {"native, unknown", {170, "parecord", "", "parecord", "", ""}, {"parecord", "parecord", 170, ""}},
        {"native, known", {100, "chrome", "", "", "", ""}, {"com.google.Chrome", "Google Chrome", 100, ""}},
        {"another user's process", {400, "pacat", "", "parecord", "", ""}, {"pacat", "parecord", 400, ""}},
        {"command name cut short",
         {401, "gnome-sound-recorder", "org.gnome.SoundRecorder", "Sound Recorder", "", ""},
         {"org.gnome.SoundRecorder", "Sound Recorder", 401, ""}},
        {"sandbox number is a kernel thread",
         {2, "zoom", "", "zoom", "", ""},
         {"us.zoom.Zoom", "Zoom", 0, "is kthreadd here"}},
        {"sandbox number is a known program",
         {100, "slack", "", "", "", ""},
         {"com.slack.Slack", "Slack", 0, "is chrome here"}},
        {"no such process",
         {999, "recorder", "org.example.Recorder", "Recorder", "", ""},
         {"org.example.Recorder", "Recorder", 0, "does not exist here"}},
        {"no such process, no ids",
         {999, "mystery", "", "", "", ""},
         {"mystery", "mystery", 0, "does not exist here"}},
        {"no number at all", {0, "", "", "Web App", "", ""}, {"Web App", "Web App", 0, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole identity is compared, so a right name with a wrong process or reason fails
        // too.
        EXPECT_EQ(resolver.identifyClient(c.claims), c.expected);
    }
    // Both instances are returned when only the id and the inner number are given, and the
    // comparison also fixes their order.
    EXPECT_EQ(resolver.sandboxedProcesses("org.example.Notes", 2), (std::vector<int64_t>{220, 230}));
    // Takes a host number, not an inner one, and answers from the process's Flatpak file. Process
    // 170 has no such file, so it has no sandbox identity.
    EXPECT_EQ(resolver.sandboxIdentity(210), (ApplicationIdentity{"com.slack.Slack", "Slack", 210}));
    EXPECT_EQ(resolver.sandboxIdentity(170), std::nullopt);
}

// What the recorder's own client says of itself: the client library names the executable by its link as it
// reads, so one replaced while running keeps its mark.
TEST(ApplicationIdentityResolver, OwnClaims) {
    struct Case {
        const char* name;
        std::string exe;
        std::optional<std::string> flatpakInfo;
        // The expected file name of the exe link, with the mark of a deleted file kept.
        std::string binary;
        std::string flatpakId;
    };
    const Case cases[] = {
        {"native", "/usr/lib/vopra/VopraAudioCLI", std::nullopt, "VopraAudioCLI", ""},
        {"replaced while running", "/usr/lib/vopra/VopraAudioCLI (deleted)", std::nullopt,
         "VopraAudioCLI (deleted)", ""},
        {"in a Flatpak", "/app/bin/VopraAudioCLI", "[Application]\nname=com.vopra.app\n", "VopraAudioCLI",
         "com.vopra.app"},
        {"no executable to read", "", std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each row: the one before it is removed at the end of its pass, so its
        // exe link and Flatpak file cannot leak into the next.
        FakeProc proc;
        // The record has the number 0, yet the test process's real number is expected below, so
        // the claim must not take it from this folder. Each row has an argv[0], but the row
        // without an executable expects an empty name, so the arguments are no fallback either.
        proc.addSelf({0, 1, c.exe, {"VopraAudioCLI"}, "0::/\n", c.flatpakInfo});
        auto own = ApplicationIdentityResolver(proc.path()).ownClaims();
        EXPECT_EQ(own.pid, getpid());
        EXPECT_EQ(own.binary, c.binary);
        EXPECT_EQ(own.flatpakId, c.flatpakId);
    }
}

} // namespace

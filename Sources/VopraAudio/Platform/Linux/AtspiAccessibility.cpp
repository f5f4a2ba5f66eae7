#include "Platform/Linux/AtspiAccessibility.h"

#include "Output.h"
#include "Platform/Linux/ApplicationIdentity.h"

#include <atspi/atspi.h>
#include <dbus/dbus.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <unistd.h>
#include <utility>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace vopra {

namespace {

// --- the thread that owns libatspi ---

// Runs the default GLib main context, which libatspi attaches its connections to, and every libatspi call.
class AtspiThread {
public:
    AtspiThread() {
        std::promise<void> ready;
        auto started = ready.get_future();
        thread = std::thread([this, &ready] {
            GMainContext* context = g_main_context_default();
            g_main_context_acquire(context);
            loop = g_main_loop_new(context, FALSE);
            threadId = std::this_thread::get_id();
            ready.set_value();
            g_main_loop_run(loop);
            g_main_loop_unref(loop);
            g_main_context_release(context);
        });
        started.wait();
    }

    ~AtspiThread() {
        auto stop = [this] { g_main_loop_quit(loop); };
        call(stop);
        thread.join();
    }

    // Runs `work` on the thread and waits for its result.
    template <class Work> auto call(Work& work) -> decltype(work()) {
        using Result = decltype(work());
        if (std::this_thread::get_id() == threadId) return work();
        std::packaged_task<Result()> task([&work] { return work(); });
        auto result = task.get_future();
        g_main_context_invoke_full(
            g_main_context_default(), G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::packaged_task<Result()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            &task, nullptr);
        return result.get();
    }

    // Runs `work` on the thread without waiting.
    void post(std::function<void()> work) {
        g_main_context_invoke_full(
            g_main_context_default(), G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(work)),
            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

private:
    std::thread thread;
    std::thread::id threadId;
    GMainLoop* loop = nullptr;
};

// --- waits on other peers ---

// Calls to a peer that may hang (the session bus, the X server) run on a thread of their own and are waited
// for at most `limit`. One that overruns is left to finish alone; until it has, the next call answers nothing
// at once, so a hung peer holds one thread and costs one limit, not one of each per question.
class BoundedCalls {
public:
    explicit BoundedCalls(std::chrono::milliseconds limit) : limit(limit) {}

    template <class Result> std::optional<Result> run(std::function<Result()> call) {
        bool idle = false;
        if (!busy->compare_exchange_strong(idle, true)) return std::nullopt;
        auto outcome = std::make_shared<std::promise<Result>>();
        auto answer = outcome->get_future();
        std::thread([busy = busy, outcome, call = std::move(call)] {
            Result result = call();
            *busy = false;
            outcome->set_value(std::move(result));
        }).detach();
        if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
        return answer.get();
    }

private:
    const std::chrono::milliseconds limit;
    std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
};

// The session bus and the X server answer in a millisecond; half a second leaves room for a loaded machine
// and keeps a check within its bound when one of them hangs.
constexpr auto peerCallLimit = std::chrono::milliseconds(500);

// How long one application may take, in all, to answer the reads of one walk of its tree (a check).
// libatspi's own limit is 800 ms for each call, none at all in an application's first 15 s, and a walk makes
// dozens of calls; a frozen browser held a check for 10 s.
constexpr auto answerAllowance = std::chrono::milliseconds(1000);
// libatspi's limit for the calls that ask no application's tree: the registry, the bus daemon.
constexpr int otherCallLimitMs = 1000;

// What is left of an application's allowance: shared by its element and every element read through it.
struct Allowance {
    std::chrono::steady_clock::duration left = answerAllowance;
    bool spent() const { return left <= std::chrono::steady_clock::duration::zero(); }
};

// --- small GLib helpers ---

std::string takeString(gchar* text) {
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

// An accessible's name. libatspi 2.46 stores the name of an application's cache reply that arrives while it
// waits for the name, then overwrites it with the name it fetched: that string is lost. It is the library's,
// not ours, and the leak checker cannot tell it from ours (GLib's frames stop its stack), so it looks away
// from this call only.
std::string nameOf(AtspiAccessible* accessible, GError** error) {
#if defined(__SANITIZE_ADDRESS__)
    __lsan::ScopedDisabler libraryLeak;
#endif
    return takeString(atspi_accessible_get_name(accessible, error));
}

struct GErrorHolder {
    GError* error = nullptr;
    ~GErrorHolder() { g_clear_error(&error); }
    GError** operator&() { return &error; }
    explicit operator bool() const { return error != nullptr; }
};

template <class T> struct GObjectRef {
    T* object = nullptr;
    GObjectRef() = default;
    explicit GObjectRef(T* owned) : object(owned) {}
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
    ~GObjectRef() {
        if (object) g_object_unref(object);
    }
    T* get() const { return object; }
    explicit operator bool() const { return object != nullptr; }
};

// --- elements ---

class AtspiNode : public DesktopNode {
public:
    AtspiNode(std::shared_ptr<AtspiThread> thread, AtspiAccessible* owned,
              std::shared_ptr<Allowance> allowance)
        : thread(std::move(thread)), accessible(owned), allowance(std::move(allowance)) {}
    ~AtspiNode() override {
        if (!accessible) return;
        auto* owned = accessible;
        thread->post([owned] { g_object_unref(owned); });
    }

    const std::shared_ptr<AtspiThread> thread;
    AtspiAccessible* const accessible; // null: an application that is not on the bus
    const std::shared_ptr<Allowance> allowance;
};

DesktopRole desktopRole(AtspiRole role) {
    static const std::map<AtspiRole, DesktopRole> roles = {
        {ATSPI_ROLE_APPLICATION, DesktopRole::application},
        {ATSPI_ROLE_FRAME, DesktopRole::frame},
        {ATSPI_ROLE_WINDOW, DesktopRole::frame},
        {ATSPI_ROLE_DIALOG, DesktopRole::frame},
        {ATSPI_ROLE_ENTRY, DesktopRole::entry},
        {ATSPI_ROLE_PASSWORD_TEXT, DesktopRole::entry},
        {ATSPI_ROLE_COMBO_BOX, DesktopRole::comboBox},
        {ATSPI_ROLE_TEXT, DesktopRole::text},
        {ATSPI_ROLE_DOCUMENT_WEB, DesktopRole::webDocument},
        {ATSPI_ROLE_STATIC, DesktopRole::label},
        {ATSPI_ROLE_LABEL, DesktopRole::label},
        {ATSPI_ROLE_IMAGE, DesktopRole::image},
        {ATSPI_ROLE_ICON, DesktopRole::image},
        {ATSPI_ROLE_PUSH_BUTTON, DesktopRole::button},
        {ATSPI_ROLE_PUSH_BUTTON_MENU, DesktopRole::button},
        {ATSPI_ROLE_CHECK_BOX, DesktopRole::checkBox},
        {ATSPI_ROLE_TOGGLE_BUTTON, DesktopRole::checkBox},
        {ATSPI_ROLE_RADIO_BUTTON, DesktopRole::radioButton},
        {ATSPI_ROLE_LINK, DesktopRole::link},
        {ATSPI_ROLE_TABLE_CELL, DesktopRole::tableCell},
        {ATSPI_ROLE_TABLE_ROW, DesktopRole::tableRow},
        {ATSPI_ROLE_TABLE_COLUMN_HEADER, DesktopRole::columnHeader},
        {ATSPI_ROLE_COLUMN_HEADER, DesktopRole::columnHeader},
        {ATSPI_ROLE_TABLE, DesktopRole::table},
        {ATSPI_ROLE_TREE_TABLE, DesktopRole::table},
        {ATSPI_ROLE_LIST, DesktopRole::list},
        {ATSPI_ROLE_LIST_BOX, DesktopRole::list},
        {ATSPI_ROLE_TOOL_BAR, DesktopRole::toolBar},
        {ATSPI_ROLE_MENU_BAR, DesktopRole::menuBar},
        {ATSPI_ROLE_MENU, DesktopRole::menu},
        {ATSPI_ROLE_MENU_ITEM, DesktopRole::menuItem},
        {ATSPI_ROLE_PAGE_TAB_LIST, DesktopRole::tabList},
        {ATSPI_ROLE_SCROLL_BAR, DesktopRole::scrollBar},
        {ATSPI_ROLE_PANEL, DesktopRole::group},
        {ATSPI_ROLE_FILLER, DesktopRole::group},
        {ATSPI_ROLE_SECTION, DesktopRole::group},
        {ATSPI_ROLE_GROUPING, DesktopRole::group},
        {ATSPI_ROLE_LANDMARK, DesktopRole::group},
        {ATSPI_ROLE_FORM, DesktopRole::group},
        {ATSPI_ROLE_PARAGRAPH, DesktopRole::group},
        {ATSPI_ROLE_PAGE_TAB, DesktopRole::group},
    };
    auto found = roles.find(role);
    return found == roles.end() ? DesktopRole::other : found->second;
}

// --- the session bus: org.a11y.Status on org.a11y.Bus ---

constexpr int sessionCallTimeoutMs = 2000;

// A connection of its own for each question, so a restarted session bus is found again.
DBusConnection* sessionBus() {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    dbus_error_free(&error);
    return connection;
}

DBusMessage* statusCall(const char* method) {
    static const char* interface = "org.a11y.Status";
    static const char* property = "IsEnabled";
    auto* message = dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus",
                                                 "org.freedesktop.DBus.Properties", method);
    dbus_message_append_args(message, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                             DBUS_TYPE_INVALID);
    return message;
}

DBusMessage* sendToSessionBus(DBusMessage* message) {
    DBusConnection* connection = sessionBus();
    if (!connection) {
        dbus_message_unref(message);
        return nullptr;
    }
    DBusError error;
    dbus_error_init(&error);
    auto* reply =
        dbus_connection_send_with_reply_and_block(connection, message, sessionCallTimeoutMs, &error);
    dbus_error_free(&error);
    dbus_message_unref(message);
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    return reply;
}

bool readIsEnabled() {
    auto* reply = sendToSessionBus(statusCall("Get"));
    if (!reply) return false;
    bool enabled = false;
    DBusMessageIter iter, variant;
    if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN &&
        dbus_message_iter_init(reply, &iter) && dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_VARIANT) {
        dbus_message_iter_recurse(&iter, &variant);
        if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_BOOLEAN) {
            dbus_bool_t value = FALSE;
            dbus_message_iter_get_basic(&variant, &value);
            enabled = value;
        }
    }
    dbus_message_unref(reply);
    return enabled;
}

void writeIsEnabled(bool enabled) {
    auto* message = statusCall("Set");
    DBusMessageIter iter, variant;
    dbus_message_iter_init_append(message, &iter);
    dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, DBUS_TYPE_BOOLEAN_AS_STRING, &variant);
    dbus_bool_t value = enabled;
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &value);
    dbus_message_iter_close_container(&iter, &variant);
    if (auto* reply = sendToSessionBus(message)) dbus_message_unref(reply);
}

// --- X11: the active window's process, for desktops where no frame reports itself active ---

std::optional<xcb_atom_t> internAtom(xcb_connection_t* connection, std::string_view name) {
    auto cookie = xcb_intern_atom(connection, 1, uint16_t(name.size()), name.data());
    auto* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    if (!reply) return std::nullopt;
    xcb_atom_t atom = reply->atom;
    free(reply);
    if (atom == XCB_ATOM_NONE) return std::nullopt;
    return atom;
}

std::optional<uint32_t> cardinalProperty(xcb_connection_t* connection, xcb_window_t window,
                                         xcb_atom_t property, xcb_atom_t type) {
    auto cookie = xcb_get_property(connection, 0, window, property, type, 0, 1);
    auto* reply = xcb_get_property_reply(connection, cookie, nullptr);
    if (!reply) return std::nullopt;
    std::optional<uint32_t> value;
    if (reply->format == 32 && xcb_get_property_value_length(reply) >= 4)
        value = *static_cast<uint32_t*>(xcb_get_property_value(reply));
    free(reply);
    return value;
}

// A text property: WM_CLASS holds two NUL-terminated texts, _GTK_APPLICATION_ID one.
std::vector<std::string> textProperty(xcb_connection_t* connection, xcb_window_t window,
                                      xcb_atom_t property) {
    auto cookie = xcb_get_property(connection, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024);
    auto* reply = xcb_get_property_reply(connection, cookie, nullptr);
    std::vector<std::string> texts;
    if (!reply) return texts;
    if (reply->format == 8) {
        std::string_view all(static_cast<const char*>(xcb_get_property_value(reply)),
                             size_t(xcb_get_property_value_length(reply)));
        while (!all.empty()) {
            auto end = std::min(all.find('\0'), all.size());
            texts.emplace_back(all.substr(0, end));
            all.remove_prefix(std::min(end + 1, all.size()));
        }
    }
    free(reply);
    return texts;
}

// The process id the X server has for the client that owns `resource` (any id of that client's range), from
// the X-Resource extension; nothing for a client on another machine.
std::optional<int32_t> clientPid(xcb_connection_t* connection, uint32_t resource) {
    xcb_res_client_id_spec_t spec{resource, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    auto* reply =
        xcb_res_query_client_ids_reply(connection, xcb_res_query_client_ids(connection, 1, &spec), nullptr);
    if (!reply) return std::nullopt;
    std::optional<int32_t> pid;
    for (auto ids = xcb_res_query_client_ids_ids_iterator(reply); ids.rem;
         xcb_res_client_id_value_next(&ids)) {
        if ((ids.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && ids.data->length >= 4)
            pid = int32_t(*xcb_res_client_id_value_value(ids.data));
    }
    free(reply);
    return pid;
}

// The active window, as the X server vouches for it.
struct ActiveWindow {
    // The window's process: its _NET_WM_PID when that is the process the server has for the window's client
    // (or the server's when the window names none). A sandboxed client's _NET_WM_PID is a pid of its own
    // namespace, naming some other process here.
    std::optional<int32_t> pid;
    std::optional<std::string> gtkApplicationId;
    std::vector<std::string> wmClass; // instance, class
};

std::optional<ActiveWindow> activeWindow() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return std::nullopt;
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
    std::optional<ActiveWindow> active;
    if (!xcb_connection_has_error(connection)) {
        auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
        for (int i = 0; i < screenNumber && screens.rem; ++i)
            xcb_screen_next(&screens);
        auto activeAtom = internAtom(connection, "_NET_ACTIVE_WINDOW");
        auto window = screens.rem && activeAtom
                          ? cardinalProperty(connection, screens.data->root, *activeAtom, XCB_ATOM_WINDOW)
                          : std::nullopt;
        if (window && *window != XCB_WINDOW_NONE) {
            active.emplace();
            std::optional<uint32_t> claimed;
            if (auto pidAtom = internAtom(connection, "_NET_WM_PID"))
                claimed = cardinalProperty(connection, *window, *pidAtom, XCB_ATOM_CARDINAL);
            auto* resources = xcb_get_extension_data(connection, &xcb_res_id);
            if (resources && resources->present) {
                // The server's pids are ours only when it has ours right: it may live in another pid
                // namespace.
                auto own = clientPid(connection, xcb_get_setup(connection)->resource_id_base);
                auto owner = own == int32_t(getpid()) ? clientPid(connection, *window) : std::nullopt;
                if (owner && *owner > 0 && (!claimed || int64_t(*claimed) == *owner)) active->pid = owner;
            }
            if (auto gtkAtom = internAtom(connection, "_GTK_APPLICATION_ID")) {
                auto id = textProperty(connection, *window, *gtkAtom);
                if (!id.empty() && !id[0].empty()) active->gtkApplicationId = id[0];
            }
            active->wmClass = textProperty(connection, *window, XCB_ATOM_WM_CLASS);
        }
    }
    xcb_disconnect(connection);
    return active;
}

// An application named by what its window says of itself: its GTK application id, then its class, each
// turned into the known program it names. Nothing when the window says nothing; no process id, as the server
// vouches for none.
std::optional<RunningApplication> applicationOfWindow(const ActiveWindow& window) {
    std::vector<std::string> names;
    if (window.gtkApplicationId) names.push_back(*window.gtkApplicationId);
    for (const auto& name : window.wmClass)
        if (!name.empty()) names.push_back(name);
    for (const auto& name : names) {
        if (auto* known = ApplicationIdentityResolver::byAlias(name))
            return RunningApplication{0, std::string(known->identifier), std::string(known->name)};
    }
    std::optional<std::string> className;
    if (window.wmClass.size() >= 2 && !window.wmClass[1].empty())
        className = window.wmClass[1];
    else if (!window.wmClass.empty() && !window.wmClass[0].empty())
        className = window.wmClass[0];
    if (!window.gtkApplicationId && !className) return std::nullopt;
    return RunningApplication{0, window.gtkApplicationId, className};
}

bool isNumberedView(std::string_view id) {
    constexpr std::string_view prefix = "view_";
    if (!id.starts_with(prefix) || id.size() == prefix.size()) return false;
    return id.find_first_not_of("0123456789", prefix.size()) == std::string_view::npos;
}

// How long Chromium takes to build a frame's tree after it was first asked about the frame.
constexpr auto lazyTreeDelay = std::chrono::milliseconds(200);
constexpr const char* treeRequestedKey = "vopra-tree-requested";

} // namespace

// --- the provider ---

struct AtspiAccessibility::Impl {
    std::shared_ptr<AtspiThread> thread = std::make_shared<AtspiThread>();
    BoundedCalls sessionBusCalls{peerCallLimit};
    BoundedCalls displayCalls{peerCallLimit};

    // libatspi thread only.
    bool initialised = false;
    DBusConnection* a11yBus = nullptr;
    Allowance* asking = nullptr; // the allowance of the application being asked, while one is

    // Connects libatspi once the accessibility bus can be reached. libatspi cannot recover from an
    // initialisation without a bus (every later call aborts), so it is not initialised before that.
    bool connected() {
        if (initialised) return a11yBus && dbus_connection_get_is_connected(a11yBus);
        a11yBus = atspi_get_a11y_bus();
        if (!a11yBus) return false;
        if (atspi_init() > 1) return false;      // 1: someone in this process already did
        atspi_set_timeout(otherCallLimitMs, -1); // and no start-up grace: every call has a limit
        initialised = true;
        return true;
    }

    // While it lives, the calls `ask` makes count against `allowance`: those of one application.
    struct Asking {
        Impl& impl;
        Allowance* outer;
        Asking(Impl& impl, Allowance& allowance)
            : impl(impl), outer(std::exchange(impl.asking, &allowance)) {}
        ~Asking() { impl.asking = outer; }
    };

    // One libatspi call that may wait on the application being asked. libatspi waits for an answer on an
    // application's own connection in slices of the call's limit and gives up only when more than the limit
    // has passed after a slice, so an unanswered call takes one to two limits: each call gets half of what is
    // left. A call that reaches its limit was not answered, and the application's allowance is spent. Once it
    // is, the call is not made and gives its type's empty value.
    template <class Call> auto ask(Call call) -> decltype(call()) {
        if (!asking) return call();
        if (asking->spent()) return {};
        using namespace std::chrono;
        auto limit = std::max(ceil<milliseconds>(asking->left / 2), milliseconds(1));
        atspi_set_timeout(int(limit.count()), -1);
        auto start = steady_clock::now();
        auto result = [&] {
#if defined(__SANITIZE_ADDRESS__)
            // A call that libatspi gives up on loses its pending D-Bus call, the call's timer and libatspi's
            // 8-byte closure (the leak checker saw exactly these after an application was stopped); they are
            // the library's, and GLib's frames end the stack, so the checker looks away from these calls.
            __lsan::ScopedDisabler libraryLeak;
#endif
            return call();
        }();
        auto took = steady_clock::now() - start;
        asking->left = took >= limit ? steady_clock::duration::zero() : asking->left - took;
        atspi_set_timeout(otherCallLimitMs, -1);
        return result;
    }

    std::shared_ptr<AtspiNode> node(AtspiAccessible* owned, std::shared_ptr<Allowance> allowance) {
        return std::make_shared<AtspiNode>(thread, owned, std::move(allowance));
    }

    template <class Visit> void forEachApplication(Visit visit) {
        GObjectRef<AtspiAccessible> desktop(atspi_get_desktop(0));
        if (!desktop) return;
        gint count = atspi_accessible_get_child_count(desktop.get(), nullptr);
        for (gint i = 0; i < count; ++i) {
            AtspiAccessible* application = atspi_accessible_get_child_at_index(desktop.get(), i, nullptr);
            if (!application) continue;
            GErrorHolder error;
            auto pid = int32_t(atspi_accessible_get_process_id(application, &error));
            bool keepGoing = true;
            if (!error && pid > 0) keepGoing = visit(application, pid);
            g_object_unref(application);
            if (!keepGoing) return;
        }
    }

    std::vector<AtspiAccessible*> children(AtspiAccessible* parent, GError** error) {
        std::vector<AtspiAccessible*> result;
        gint count = ask([&] { return atspi_accessible_get_child_count(parent, error); });
        if (*error) return result;
        for (gint i = 0; i < count; ++i)
            if (auto* child = ask([&] { return atspi_accessible_get_child_at_index(parent, i, nullptr); }))
                result.push_back(child);
        return result;
    }

    std::vector<DesktopNodeRef> nodeList(std::vector<AtspiAccessible*> owned,
                                         const std::shared_ptr<Allowance>& allowance) {
        std::vector<DesktopNodeRef> nodes;
        for (auto* accessible : owned)
            nodes.push_back(node(accessible, allowance));
        return nodes;
    }

    AtspiRole roleOf(AtspiAccessible* accessible) {
        return ask([&] { return atspi_accessible_get_role(accessible, nullptr); });
    }

    // Named frames only: Chromium also lists unnamed popup frames.
    TreeResult<std::vector<DesktopNodeRef>> frames(const AtspiNode& application) {
        GErrorHolder error;
        auto all = children(application.accessible, &error);
        if (error) return TreeStatus::failed;
        std::vector<AtspiAccessible*> frames;
        for (auto* child : all) {
            bool isFrame =
                roleOf(child) == ATSPI_ROLE_FRAME && !ask([&] { return nameOf(child, nullptr); }).empty();
            if (isFrame)
                frames.push_back(child);
            else
                g_object_unref(child);
        }
        return nodeList(std::move(frames), application.allowance);
    }

    // The address of the first showing web document below `frame` that is not the browser's own page.
    std::optional<std::string> showingDocumentAddress(AtspiAccessible* frame) {
        GObjectRef<AtspiCollection> collection(
            ask([&] { return atspi_accessible_get_collection_iface(frame); }));
        if (!collection) return std::nullopt;
        GArray* stateList = g_array_new(FALSE, FALSE, sizeof(AtspiStateType));
        AtspiStateType showing = ATSPI_STATE_SHOWING;
        g_array_append_val(stateList, showing);
        GObjectRef<AtspiStateSet> states(atspi_state_set_new(stateList));
        g_array_free(stateList, TRUE);
        GArray* roles = g_array_new(FALSE, FALSE, sizeof(AtspiRole));
        AtspiRole webDocument = ATSPI_ROLE_DOCUMENT_WEB;
        g_array_append_val(roles, webDocument);
        GObjectRef<AtspiMatchRule> rule(atspi_match_rule_new(
            states.get(), ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, roles,
            ATSPI_Collection_MATCH_ANY, nullptr, ATSPI_Collection_MATCH_ALL, FALSE));
        g_array_free(roles, TRUE);

        GErrorHolder error;
        GArray* matches = ask([&] {
            return atspi_collection_get_matches(collection.get(), rule.get(),
                                                ATSPI_Collection_SORT_ORDER_CANONICAL, 0, TRUE, &error);
        });
        if (!matches) return std::nullopt;
        std::optional<std::string> address;
        for (guint i = 0; i < matches->len; ++i) {
            auto* document = g_array_index(matches, AtspiAccessible*, i);
            if (!address) address = documentAddress(document);
            g_object_unref(document);
        }
        g_array_free(matches, TRUE);
        return address;
    }

    // Chromium names the address "URI", Firefox "DocURL"; Firefox's own interface is a chrome:// document.
    std::optional<std::string> documentAddress(AtspiAccessible* accessible) {
        GObjectRef<AtspiDocument> document(
            ask([&] { return atspi_accessible_get_document_iface(accessible); }));
        if (!document) return std::nullopt;
        GHashTable* attributes =
            ask([&] { return atspi_document_get_document_attributes(document.get(), nullptr); });
        if (!attributes) return std::nullopt;
        std::optional<std::string> address;
        for (const char* key : {"URI", "DocURL"}) {
            auto* found = static_cast<const char*>(g_hash_table_lookup(attributes, key));
            if (found && *found && !std::string_view(found).starts_with("chrome://")) {
                address = found;
                break;
            }
        }
        g_hash_table_unref(attributes);
        return address;
    }

    TreeResult<std::string> document(const AtspiNode& window) {
        // Chromium builds a frame's tree only once the frame itself is asked about. libatspi keeps one object
        // per frame, so the mark lives on it.
        bool firstRequest = !g_object_get_data(G_OBJECT(window.accessible), treeRequestedKey);
        if (firstRequest) {
            g_object_set_data(G_OBJECT(window.accessible), treeRequestedKey, GINT_TO_POINTER(1));
            if (auto* attributes =
                    ask([&] { return atspi_accessible_get_attributes(window.accessible, nullptr); }))
                g_hash_table_unref(attributes);
        }
        auto address = showingDocumentAddress(window.accessible);
        if (!address && firstRequest && !window.allowance->spent()) {
            std::this_thread::sleep_for(lazyTreeDelay);
            address = showingDocumentAddress(window.accessible);
        }
        if (!address) return TreeStatus::noValue;
        return *address;
    }

    TreeResult<std::string> text(AtspiAccessible* accessible) {
        GObjectRef<AtspiText> text(ask([&] { return atspi_accessible_get_text_iface(accessible); }));
        if (!text) return TreeStatus::noValue;
        GErrorHolder error;
        gint count = ask([&] { return atspi_text_get_character_count(text.get(), &error); });
        if (error) return TreeStatus::failed;
        auto* content = ask([&] { return atspi_text_get_text(text.get(), 0, count, &error); });
        if (error) {
            g_free(content);
            return TreeStatus::failed;
        }
        return takeString(content);
    }

    // The element's "id" attribute. Chromium's own interface numbers its views ("view_1012"), which says
    // nothing; its view class ("OmniboxViewViews" for the address bar) is the identifier there.
    TreeResult<std::string> identifier(AtspiAccessible* accessible) {
        GErrorHolder error;
        GHashTable* attributes = ask([&] { return atspi_accessible_get_attributes(accessible, &error); });
        if (!attributes) return error ? TreeStatus::failed : TreeStatus::noValue;
        auto* id = static_cast<const char*>(g_hash_table_lookup(attributes, "id"));
        auto* viewClass = static_cast<const char*>(g_hash_table_lookup(attributes, "class"));
        if (id && viewClass && isNumberedView(id)) id = viewClass;
        TreeResult<std::string> result = TreeStatus::noValue;
        if (id) result = std::string(id);
        g_hash_table_unref(attributes);
        return result;
    }

    TreeResult<std::vector<DesktopNodeRef>> childNodes(const AtspiNode& parent) {
        GErrorHolder error;
        auto all = children(parent.accessible, &error);
        if (error) return TreeStatus::failed;
        return nodeList(std::move(all), parent.allowance);
    }

    // A string property that libatspi reads with an error: the error means no answer.
    template <class Read> TreeResult<std::string> property(Read readProperty) {
        GErrorHolder error;
        std::string value = ask([&] { return readProperty(&error); });
        if (error) return TreeStatus::failed;
        return value;
    }

    // A query whose application has spent its allowance, before or during the query, says so: what it read
    // may be missing what the application did not answer.
    template <class Query>
    auto query(const DesktopNodeRef& target, Query work) -> decltype(work(std::declval<AtspiNode&>())) {
        auto* node = dynamic_cast<AtspiNode*>(target.get());
        if (!node) return TreeStatus::notOnDesktop;
        if (!connected()) return TreeStatus::noDesktop;
        if (!node->accessible) return TreeStatus::notOnDesktop;
        if (node->allowance->spent()) return TreeStatus::notAnswering;
        Asking scope(*this, *node->allowance);
        auto result = work(*node);
        if (node->allowance->spent()) return TreeStatus::notAnswering;
        return result;
    }

    std::optional<std::string> applicationName(AtspiAccessible* application) {
        auto name = ask([&] { return nameOf(application, nullptr); });
        if (name.empty()) return std::nullopt;
        return name;
    }

    // One line for an application that did not answer in time, saying what became of it; its name comes from
    // its process, as asking the application would wait again.
    static void reportNotAnswering(int32_t pid, std::string_view outcome) {
        printErr("[AtspiAccessibility] " + applicationIdentities().commandName(pid) + " (PID " +
                 std::to_string(pid) + ") did not answer in time; " + std::string(outcome));
    }

    // The application of the active frame. Applications that do not answer within their allowance are left
    // out and added to `silent`.
    std::optional<RunningApplication> activeFrameApplication(std::set<int32_t>& silent) {
        std::optional<RunningApplication> found;
        forEachApplication([&](AtspiAccessible* application, int32_t pid) {
            Allowance allowance;
            Asking scope(*this, allowance);
            GErrorHolder error;
            for (auto* child : children(application, &error)) {
                if (!found && roleOf(child) == ATSPI_ROLE_FRAME) {
                    GObjectRef<AtspiStateSet> states(
                        ask([&] { return atspi_accessible_get_state_set(child); }));
                    if (states && atspi_state_set_contains(states.get(), ATSPI_STATE_ACTIVE))
                        found =
                            RunningApplication{pid, applicationIdentifier(pid), applicationName(application)};
                }
                g_object_unref(child);
            }
            if (allowance.spent()) {
                found.reset();
                silent.insert(pid);
                reportNotAnswering(pid, "left out of this query");
            }
            return !found;
        });
        return found;
    }
};

std::shared_ptr<AtspiAccessibility> AtspiAccessibility::shared() {
    // Never destroyed: other threads may still be asking while the process exits.
    static auto* provider = new std::shared_ptr<AtspiAccessibility>(new AtspiAccessibility());
    return *provider;
}

AtspiAccessibility::AtspiAccessibility() : impl(std::make_unique<Impl>()) {}

AtspiAccessibility::~AtspiAccessibility() = default;

bool AtspiAccessibility::isEnabled() {
    if (!impl->sessionBusCalls.run<bool>(readIsEnabled).value_or(false)) return false;
    auto work = [this] { return impl->connected(); };
    return impl->thread->call(work);
}

bool AtspiAccessibility::enable() {
    auto enable = [] {
        if (!readIsEnabled()) writeIsEnabled(true);
        return readIsEnabled();
    };
    if (!impl->sessionBusCalls.run<bool>(enable).value_or(false)) return false;
    auto work = [this] { return impl->connected(); };
    return impl->thread->call(work);
}

DesktopNodeRef AtspiAccessibility::application(int32_t pid) {
    auto work = [this, pid]() -> DesktopNodeRef {
        AtspiAccessible* found = nullptr;
        if (impl->connected()) {
            impl->forEachApplication([&](AtspiAccessible* application, int32_t applicationPid) {
                if (applicationPid != pid) return true;
                found = static_cast<AtspiAccessible*>(g_object_ref(application));
                return false;
            });
        }
        return impl->node(found, std::make_shared<Allowance>());
    };
    return impl->thread->call(work);
}

// Each query runs on the libatspi thread, counted against its application's allowance.
template <class Result, class Work> Result AtspiAccessibility::onTree(const DesktopNodeRef& node, Work work) {
    auto call = [&]() -> Result { return impl->query(node, work); };
    return impl->thread->call(call);
}

TreeResult<std::vector<DesktopNodeRef>> AtspiAccessibility::frames(const DesktopNodeRef& application) {
    return onTree<TreeResult<std::vector<DesktopNodeRef>>>(
        application, [this](AtspiNode& node) { return impl->frames(node); });
}

TreeResult<std::string> AtspiAccessibility::documentAddress(const DesktopNodeRef& frame) {
    return onTree<TreeResult<std::string>>(frame, [this](AtspiNode& node) { return impl->document(node); });
}

TreeResult<std::vector<DesktopNodeRef>> AtspiAccessibility::children(const DesktopNodeRef& parent) {
    return onTree<TreeResult<std::vector<DesktopNodeRef>>>(
        parent, [this](AtspiNode& node) { return impl->childNodes(node); });
}

TreeResult<DesktopRole> AtspiAccessibility::role(const DesktopNodeRef& target) {
    return onTree<TreeResult<DesktopRole>>(target, [this](AtspiNode& node) -> TreeResult<DesktopRole> {
        GErrorHolder error;
        AtspiRole role = impl->ask([&] { return atspi_accessible_get_role(node.accessible, &error); });
        if (error) return TreeStatus::failed;
        return desktopRole(role);
    });
}

TreeResult<std::string> AtspiAccessibility::roleName(const DesktopNodeRef& target) {
    return onTree<TreeResult<std::string>>(target, [this](AtspiNode& node) {
        return impl->property([&](GError** error) {
            return takeString(atspi_accessible_get_localized_role_name(node.accessible, error));
        });
    });
}

TreeResult<std::string> AtspiAccessibility::name(const DesktopNodeRef& target) {
    return onTree<TreeResult<std::string>>(target, [this](AtspiNode& node) {
        return impl->property([&](GError** error) { return nameOf(node.accessible, error); });
    });
}

TreeResult<std::string> AtspiAccessibility::identifier(const DesktopNodeRef& target) {
    return onTree<TreeResult<std::string>>(
        target, [this](AtspiNode& node) { return impl->identifier(node.accessible); });
}

TreeResult<std::string> AtspiAccessibility::text(const DesktopNodeRef& target) {
    return onTree<TreeResult<std::string>>(target,
                                           [this](AtspiNode& node) { return impl->text(node.accessible); });
}

std::vector<RunningApplication> AtspiAccessibility::runningApplications() {
    auto work = [this] {
        std::vector<RunningApplication> applications;
        if (!impl->connected()) return applications;
        impl->forEachApplication([&](AtspiAccessible* application, int32_t pid) {
            // A known program's name needs no question to it, so a check that lists the applications waits on
            // none but those it walks, unless an unknown one does not answer.
            auto identity = applicationIdentities().resolve(pid);
            std::optional<std::string> name = identity ? identity->name : std::nullopt;
            if (!name) {
                Allowance allowance;
                Impl::Asking scope(*impl, allowance);
                name = impl->applicationName(application);
                if (allowance.spent()) Impl::reportNotAnswering(pid, "listed without its name");
            }
            applications.push_back(
                {pid, identity ? std::optional(identity->identifier) : std::nullopt, name});
            return true;
        });
        return applications;
    };
    return impl->thread->call(work);
}

std::optional<RunningApplication> AtspiAccessibility::frontmostApplication() {
    auto work = [this]() -> std::optional<RunningApplication> {
        std::set<int32_t> silent;
        if (impl->connected()) {
            if (auto active = impl->activeFrameApplication(silent)) return active;
        }
        auto window =
            impl->displayCalls.run<std::optional<ActiveWindow>>(activeWindow).value_or(std::nullopt);
        if (!window) return std::nullopt;
        if (!window->pid) return applicationOfWindow(*window);
        auto pid = window->pid;
        std::optional<std::string> name;
        if (impl->connected() && !silent.contains(*pid)) {
            impl->forEachApplication([&](AtspiAccessible* application, int32_t applicationPid) {
                if (applicationPid != *pid) return true;
                Allowance allowance;
                Impl::Asking scope(*impl, allowance);
                name = impl->applicationName(application);
                return false;
            });
        }
        if (!name) {
            auto fromProcess = applicationIdentities().commandName(*pid);
            if (!fromProcess.empty()) name = fromProcess;
        }
        return RunningApplication{*pid, applicationIdentifier(*pid), name};
    };
    return impl->thread->call(work);
}

std::optional<std::string> applicationIdentifier(int32_t pid) {
    auto identity = applicationIdentities().resolve(pid);
    if (!identity) return std::nullopt;
    return identity->identifier;
}

} // namespace vopra

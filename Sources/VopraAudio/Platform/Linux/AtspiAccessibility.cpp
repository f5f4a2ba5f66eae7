#include "Platform/Linux/AtspiAccessibility.h"

#include "Platform/Linux/ApplicationIdentity.h"

#include <atspi/atspi.h>
#include <dbus/dbus.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>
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

class AtspiElement : public AXUIElement {
public:
    AtspiElement(std::shared_ptr<AtspiThread> thread, AtspiAccessible* owned, bool isApplication)
        : thread(std::move(thread)), accessible(owned), isApplication(isApplication) {}
    ~AtspiElement() override {
        if (!accessible) return;
        auto* owned = accessible;
        thread->post([owned] { g_object_unref(owned); });
    }

    const std::shared_ptr<AtspiThread> thread;
    AtspiAccessible* const accessible; // null: an application that is not on the bus
    const bool isApplication;
};

const char* axRole(AtspiRole role) {
    switch (role) {
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
        return "AXTextField";
    case ATSPI_ROLE_COMBO_BOX:
        return "AXComboBox";
    case ATSPI_ROLE_DOCUMENT_WEB:
        return "AXWebArea";
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_LABEL:
        return "AXStaticText";
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON:
        return "AXImage";
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_PUSH_BUTTON_MENU:
        return "AXButton";
    case ATSPI_ROLE_CHECK_BOX:
    case ATSPI_ROLE_TOGGLE_BUTTON:
        return "AXCheckBox";
    case ATSPI_ROLE_RADIO_BUTTON:
        return "AXRadioButton";
    case ATSPI_ROLE_LINK:
        return "AXLink";
    case ATSPI_ROLE_TABLE_CELL:
        return "AXCell";
    case ATSPI_ROLE_TABLE_ROW:
        return "AXRow";
    case ATSPI_ROLE_TABLE_COLUMN_HEADER:
    case ATSPI_ROLE_COLUMN_HEADER:
        return "AXColumn";
    case ATSPI_ROLE_TABLE:
    case ATSPI_ROLE_TREE_TABLE:
        return "AXTable";
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX:
        return "AXList";
    case ATSPI_ROLE_TEXT:
        return "AXTextArea";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
        return "AXWindow";
    case ATSPI_ROLE_APPLICATION:
        return "AXApplication";
    case ATSPI_ROLE_TOOL_BAR:
        return "AXToolbar";
    case ATSPI_ROLE_MENU_BAR:
        return "AXMenuBar";
    case ATSPI_ROLE_MENU:
        return "AXMenu";
    case ATSPI_ROLE_MENU_ITEM:
        return "AXMenuItem";
    case ATSPI_ROLE_PAGE_TAB_LIST:
        return "AXTabGroup";
    case ATSPI_ROLE_SCROLL_BAR:
        return "AXScrollBar";
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_GROUPING:
    case ATSPI_ROLE_LANDMARK:
    case ATSPI_ROLE_FORM:
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_PAGE_TAB:
        return "AXGroup";
    default:
        return "AXUnknown";
    }
}

// --- processes ---

std::string processName(int32_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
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

std::optional<int32_t> activeWindowPid() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return std::nullopt;
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
    std::optional<int32_t> pid;
    if (!xcb_connection_has_error(connection)) {
        auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
        for (int i = 0; i < screenNumber && screens.rem; ++i)
            xcb_screen_next(&screens);
        auto activeAtom = internAtom(connection, "_NET_ACTIVE_WINDOW");
        auto pidAtom = internAtom(connection, "_NET_WM_PID");
        if (screens.rem && activeAtom && pidAtom) {
            auto window = cardinalProperty(connection, screens.data->root, *activeAtom, XCB_ATOM_WINDOW);
            if (window && *window != XCB_WINDOW_NONE) {
                auto value = cardinalProperty(connection, *window, *pidAtom, XCB_ATOM_CARDINAL);
                if (value && *value > 0) pid = int32_t(*value);
            }
        }
    }
    xcb_disconnect(connection);
    return pid;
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

    // libatspi thread only.
    bool initialised = false;
    DBusConnection* a11yBus = nullptr;

    // Connects libatspi once the accessibility bus can be reached. libatspi cannot recover from an
    // initialisation without a bus (every later call aborts), so it is not initialised before that.
    bool connected() {
        if (initialised) return a11yBus && dbus_connection_get_is_connected(a11yBus);
        a11yBus = atspi_get_a11y_bus();
        if (!a11yBus) return false;
        if (atspi_init() > 1) return false; // 1: someone in this process already did
        initialised = true;
        return true;
    }

    std::shared_ptr<AtspiElement> element(AtspiAccessible* owned, bool isApplication = false) {
        return std::make_shared<AtspiElement>(thread, owned, isApplication);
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
        gint count = atspi_accessible_get_child_count(parent, error);
        if (*error) return result;
        for (gint i = 0; i < count; ++i)
            if (auto* child = atspi_accessible_get_child_at_index(parent, i, nullptr))
                result.push_back(child);
        return result;
    }

    AXAttributeValue elementList(std::vector<AtspiAccessible*> owned) {
        std::vector<AXUIElementRef> elements;
        for (auto* accessible : owned)
            elements.push_back(element(accessible));
        return elements;
    }

    // Named frames only: Chromium also lists unnamed popup frames.
    AXError windows(AtspiAccessible* application, AXAttributeValue& value) {
        GErrorHolder error;
        auto all = children(application, &error);
        if (error) return kAXErrorCannotComplete;
        std::vector<AtspiAccessible*> frames;
        for (auto* child : all) {
            bool isFrame = atspi_accessible_get_role(child, nullptr) == ATSPI_ROLE_FRAME &&
                           !nameOf(child, nullptr).empty();
            if (isFrame)
                frames.push_back(child);
            else
                g_object_unref(child);
        }
        value = elementList(std::move(frames));
        return kAXErrorSuccess;
    }

    // The address of the first showing web document below `frame` that is not the browser's own page.
    std::optional<std::string> showingDocumentAddress(AtspiAccessible* frame) {
        GObjectRef<AtspiCollection> collection(atspi_accessible_get_collection_iface(frame));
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
        GArray* matches = atspi_collection_get_matches(
            collection.get(), rule.get(), ATSPI_Collection_SORT_ORDER_CANONICAL, 0, TRUE, &error);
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
        GObjectRef<AtspiDocument> document(atspi_accessible_get_document_iface(accessible));
        if (!document) return std::nullopt;
        GHashTable* attributes = atspi_document_get_document_attributes(document.get(), nullptr);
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

    AXError document(const AtspiElement& window, AXAttributeValue& value) {
        // Chromium builds a frame's tree only once the frame itself is asked about. libatspi keeps one object
        // per frame, so the mark lives on it.
        bool firstRequest = !g_object_get_data(G_OBJECT(window.accessible), treeRequestedKey);
        if (firstRequest) {
            g_object_set_data(G_OBJECT(window.accessible), treeRequestedKey, GINT_TO_POINTER(1));
            if (auto* attributes = atspi_accessible_get_attributes(window.accessible, nullptr))
                g_hash_table_unref(attributes);
        }
        auto address = showingDocumentAddress(window.accessible);
        if (!address && firstRequest) {
            std::this_thread::sleep_for(lazyTreeDelay);
            address = showingDocumentAddress(window.accessible);
        }
        if (!address) return kAXErrorNoValue;
        value = *address;
        return kAXErrorSuccess;
    }

    AXError text(AtspiAccessible* accessible, AXAttributeValue& value) {
        GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(accessible));
        if (!text) return kAXErrorNoValue;
        GErrorHolder error;
        gint count = atspi_text_get_character_count(text.get(), &error);
        if (error) return kAXErrorCannotComplete;
        auto* content = atspi_text_get_text(text.get(), 0, count, &error);
        if (error) {
            g_free(content);
            return kAXErrorCannotComplete;
        }
        value = takeString(content);
        return kAXErrorSuccess;
    }

    // The element's "id" attribute. Chromium's own interface numbers its views ("view_1012"), which says
    // nothing; its view class ("OmniboxViewViews" for the address bar) is the identifier there.
    AXError identifier(AtspiAccessible* accessible, AXAttributeValue& value) {
        GErrorHolder error;
        GHashTable* attributes = atspi_accessible_get_attributes(accessible, &error);
        if (!attributes) return error ? kAXErrorCannotComplete : kAXErrorNoValue;
        auto* id = static_cast<const char*>(g_hash_table_lookup(attributes, "id"));
        auto* viewClass = static_cast<const char*>(g_hash_table_lookup(attributes, "class"));
        if (id && viewClass && isNumberedView(id)) id = viewClass;
        AXError result = kAXErrorNoValue;
        if (id) {
            value = std::string(id);
            result = kAXErrorSuccess;
        }
        g_hash_table_unref(attributes);
        return result;
    }

    AXError read(AtspiElement& target, const std::string& attribute, AXAttributeValue& value) {
        if (!connected()) return kAXErrorAPIDisabled;
        if (!target.accessible) return kAXErrorInvalidUIElement;
        AtspiAccessible* accessible = target.accessible;

        if (attribute == kAXWindowsAttribute) {
            if (!target.isApplication) return kAXErrorAttributeUnsupported;
            return windows(accessible, value);
        }
        if (attribute == kAXDocumentAttribute) {
            if (target.isApplication) return kAXErrorAttributeUnsupported;
            return document(target, value);
        }
        if (attribute == kAXChildrenAttribute) {
            GErrorHolder error;
            auto all = children(accessible, &error);
            if (error) return kAXErrorCannotComplete;
            value = elementList(std::move(all));
            return kAXErrorSuccess;
        }
        if (attribute == kAXValueAttribute) return text(accessible, value);
        if (attribute == kAXIdentifierAttribute) return identifier(accessible, value);

        GErrorHolder error;
        if (attribute == kAXTitleAttribute) {
            value = nameOf(accessible, &error);
        } else if (attribute == kAXRoleAttribute) {
            AtspiRole role = atspi_accessible_get_role(accessible, &error);
            value = std::string(axRole(role));
        } else if (attribute == kAXRoleDescriptionAttribute) {
            value = takeString(atspi_accessible_get_localized_role_name(accessible, &error));
        } else {
            return kAXErrorAttributeUnsupported;
        }
        if (error) {
            value = std::monostate{};
            return kAXErrorCannotComplete;
        }
        return kAXErrorSuccess;
    }

    std::optional<std::string> applicationName(AtspiAccessible* application) {
        auto name = nameOf(application, nullptr);
        if (name.empty()) return std::nullopt;
        return name;
    }

    std::optional<RunningApplication> activeFrameApplication() {
        std::optional<RunningApplication> found;
        forEachApplication([&](AtspiAccessible* application, int32_t pid) {
            GErrorHolder error;
            for (auto* child : children(application, &error)) {
                if (!found && atspi_accessible_get_role(child, nullptr) == ATSPI_ROLE_FRAME) {
                    GObjectRef<AtspiStateSet> states(atspi_accessible_get_state_set(child));
                    if (states && atspi_state_set_contains(states.get(), ATSPI_STATE_ACTIVE))
                        found =
                            RunningApplication{pid, applicationIdentifier(pid), applicationName(application)};
                }
                g_object_unref(child);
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

bool AtspiAccessibility::isProcessTrusted() {
    auto work = [this] { return readIsEnabled() && impl->connected(); };
    return impl->thread->call(work);
}

bool AtspiAccessibility::isProcessTrustedWithOptions(bool prompt) {
    auto work = [this, prompt] {
        // There is no one to ask on this desktop: asking switches accessibility on.
        if (prompt && !readIsEnabled()) writeIsEnabled(true);
        return readIsEnabled() && impl->connected();
    };
    return impl->thread->call(work);
}

AXUIElementRef AtspiAccessibility::createApplication(int32_t pid) {
    auto work = [this, pid]() -> AXUIElementRef {
        AtspiAccessible* found = nullptr;
        if (impl->connected()) {
            impl->forEachApplication([&](AtspiAccessible* application, int32_t applicationPid) {
                if (applicationPid != pid) return true;
                found = static_cast<AtspiAccessible*>(g_object_ref(application));
                return false;
            });
        }
        return impl->element(found, true);
    };
    return impl->thread->call(work);
}

AXError AtspiAccessibility::copyAttributeValue(const AXUIElementRef& element, const std::string& attribute,
                                               AXAttributeValue& value) {
    value = std::monostate{};
    auto* target = dynamic_cast<AtspiElement*>(element.get());
    if (!target) return kAXErrorIllegalArgument;
    auto work = [&] {
        AXAttributeValue read;
        AXError code = impl->read(*target, attribute, read);
        if (code == kAXErrorSuccess) value = std::move(read);
        return code;
    };
    return impl->thread->call(work);
}

std::vector<RunningApplication> AtspiAccessibility::runningApplications() {
    auto work = [this] {
        std::vector<RunningApplication> applications;
        if (!impl->connected()) return applications;
        impl->forEachApplication([&](AtspiAccessible* application, int32_t pid) {
            applications.push_back({pid, applicationIdentifier(pid), impl->applicationName(application)});
            return true;
        });
        return applications;
    };
    return impl->thread->call(work);
}

std::optional<RunningApplication> AtspiAccessibility::frontmostApplication() {
    auto work = [this]() -> std::optional<RunningApplication> {
        if (impl->connected()) {
            if (auto active = impl->activeFrameApplication()) return active;
        }
        auto pid = activeWindowPid();
        if (!pid) return std::nullopt;
        std::optional<std::string> name;
        if (impl->connected()) {
            impl->forEachApplication([&](AtspiAccessible* application, int32_t applicationPid) {
                if (applicationPid == *pid) name = impl->applicationName(application);
                return !name;
            });
        }
        if (!name) {
            auto fromProcess = processName(*pid);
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

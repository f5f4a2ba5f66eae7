// The addon: four functions for the host's script thread over the platform's
// notification service. The script thread waits on the service only within fixed
// bounds; clicks come back from the service's thread through a thread-safe function.

#include <node_api.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "NotificationCenter.h"

namespace toastgate {
namespace {

const char* const kUnknown = "unknown";

constexpr auto kStatusWait = std::chrono::seconds(2);
constexpr auto kAuthorizationWait = std::chrono::seconds(30);
// Copying and serialising the kept user data recurse once per level, on the service's
// thread; deeper text is treated like any other unusable user data.
constexpr int kMaxUserDataDepth = 512;

const char* mapAuthorizationStatus(long status) {
    switch (status) {
    case AuthorizationStatusNotDetermined:
        return "notDetermined";
    case AuthorizationStatusDenied:
        return "denied";
    case AuthorizationStatusAuthorized:
        return "authorized";
    case AuthorizationStatusProvisional:
        return "provisional";
    default:
        return kUnknown;
    }
}

// Filled once by a completion on the service's thread; the script thread waits for it
// with a bound. Shared, so that a completion arriving after the wait gave up still has
// somewhere harmless to write.
template <typename T> class AnswerSlot {
public:
    void fill(T answer) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!value) value = answer;
        }
        filled.notify_all();
    }

    std::optional<T> waitFor(std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(mutex);
        filled.wait_for(lock, bound, [this] { return value.has_value(); });
        return value;
    }

private:
    std::mutex mutex;
    std::condition_variable filled;
    std::optional<T> value;
};

struct ModuleState;

// Hands the user's clicks to the registered click handler.
class ToastgateDelegate final : public NotificationCenterDelegate {
public:
    explicit ToastgateDelegate(ModuleState& state) : state(state) {}
    void didReceiveNotificationResponse(const NotificationResponse& response) noexcept override;

private:
    ModuleState& state;
};

// One per loaded addon, i.e. per Node environment (main thread or worker). Freed by the
// environment's cleanup hook; on process.exit() no hook runs and it is left to the
// process, so the service thread never sees it destroyed.
struct ModuleState {
    // The service thread queues on g_click_tsfn while the script thread may replace it.
    std::mutex clickMutex;
    napi_threadsafe_function g_click_tsfn = nullptr;
    std::unique_ptr<ToastgateDelegate> g_delegate;
    // Declared last so that it (and its thread) goes first.
    std::unique_ptr<NotificationCenter> center;

    NotificationCenter& notificationCenter() {
        if (!center) center = makeNotificationCenter();
        return *center;
    }

    void installDelegate() {
        if (!g_delegate) g_delegate = std::make_unique<ToastgateDelegate>(*this);
        notificationCenter().setDelegate(g_delegate.get());
    }
};

void ToastgateDelegate::didReceiveNotificationResponse(const NotificationResponse& response) noexcept {
    std::lock_guard<std::mutex> lock(state.clickMutex);
    if (state.g_click_tsfn == nullptr) return;
    std::string* payload = nullptr;
    try {
        Json click = {{"actionIdentifier", response.actionIdentifier},
                      {"notificationId", response.requestIdentifier}};
        if (response.userInfo != nullptr) click["userInfo"] = *response.userInfo;
        payload = new std::string(click.dump());
    } catch (const std::exception&) {
        return; // a payload that cannot be serialised drops the click
    }
    const napi_status status =
        napi_call_threadsafe_function(state.g_click_tsfn, payload, napi_tsfn_nonblocking);
    if (status != napi_ok) delete payload;
    // The environment is going away: the handle must not be used again.
    if (status == napi_closing) state.g_click_tsfn = nullptr;
}

// Runs on the script thread for each queued payload, or with no environment when the
// thread-safe function is torn down with payloads still queued.
void callClickHandler(napi_env env, napi_value callback, void* /*context*/, void* data) {
    std::unique_ptr<std::string> payload(static_cast<std::string*>(data));
    if (env == nullptr || payload == nullptr) return;
    napi_value text;
    napi_value receiver;
    napi_value result;
    if (napi_create_string_utf8(env, payload->data(), payload->size(), &text) != napi_ok) return;
    napi_get_undefined(env, &receiver);
    napi_call_function(env, receiver, callback, 1, &text, &result);
}

ModuleState& stateOf(napi_env env, napi_callback_info info, size_t* argc, napi_value* argv) {
    void* data = nullptr;
    napi_get_cb_info(env, info, argc, argv, nullptr, &data);
    return *static_cast<ModuleState*>(data);
}

// Anything but a string reads as empty text.
std::string readString(napi_env env, napi_value value) {
    size_t length = 0;
    if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return {};
    std::string text(length + 1, '\0');
    napi_get_value_string_utf8(env, value, text.data(), text.size(), &length);
    text.resize(length);
    return text;
}

napi_value makeString(napi_env env, const char* text) {
    napi_value value;
    napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &value);
    return value;
}

// A JSON object, or empty user data for anything else (empty text, invalid JSON, an
// array, a scalar, nesting beyond kMaxUserDataDepth).
Json parseUserData(const std::string& text) {
    if (text.empty()) return Json::object();
    bool tooDeep = false;
    Json parsed = Json::parse(
        text,
        [&tooDeep](int depth, Json::parse_event_t, Json&) {
            if (depth > kMaxUserDataDepth) tooDeep = true;
            return !tooDeep;
        },
        false);
    if (tooDeep || !parsed.is_object()) return Json::object();
    return parsed;
}

// A random (version 4) UUID, upper-case hex.
std::string newUuid() {
    std::random_device random;
    std::array<uint8_t, 16> bytes{};
    for (size_t i = 0; i < bytes.size(); i += 4) {
        const uint32_t word = random();
        for (size_t k = 0; k < 4; ++k)
            bytes[i + k] = uint8_t(word >> (8 * k));
    }
    bytes[6] = uint8_t((bytes[6] & 0x0F) | 0x40);
    bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

napi_value getAuthorizationStatus(napi_env env, napi_callback_info info) {
    size_t argc = 0;
    ModuleState& state = stateOf(env, info, &argc, nullptr);
    auto slot = std::make_shared<AnswerSlot<long>>();
    state.notificationCenter().getNotificationSettings([slot](long status) { slot->fill(status); });
    const std::optional<long> status = slot->waitFor(kStatusWait);
    return makeString(env, status ? mapAuthorizationStatus(*status) : kUnknown);
}

napi_value requestAuthorization(napi_env env, napi_callback_info info) {
    size_t argc = 0;
    ModuleState& state = stateOf(env, info, &argc, nullptr);
    auto slot = std::make_shared<AnswerSlot<bool>>();
    state.notificationCenter().requestAuthorization(AuthorizationOptionAlert | AuthorizationOptionSound |
                                                        AuthorizationOptionBadge,
                                                    [slot](bool granted) { slot->fill(granted); });
    const bool granted = slot->waitFor(kAuthorizationWait).value_or(false);
    napi_value result;
    napi_get_boolean(env, granted, &result);
    return result;
}

napi_value showNotification(napi_env env, napi_callback_info info) {
    size_t argc = 3;
    napi_value argv[3];
    ModuleState& state = stateOf(env, info, &argc, argv);
    if (argc < 2) {
        napi_throw_type_error(env, nullptr, "showNotification requires title and body");
        return nullptr;
    }
    NotificationRequest request;
    request.content.title = readString(env, argv[0]);
    request.content.body = readString(env, argv[1]);
    request.content.defaultSound = true;
    if (argc >= 3) request.content.userInfo = parseUserData(readString(env, argv[2]));

    const auto named = request.content.userInfo.find("notificationId");
    request.identifier =
        named != request.content.userInfo.end() && named->is_string() ? named->get<std::string>() : newUuid();

    state.installDelegate();
    state.notificationCenter().addNotificationRequest(std::move(request));
    napi_value result;
    napi_get_boolean(env, true, &result);
    return result;
}

napi_value setNotificationClickHandler(napi_env env, napi_callback_info info) {
    size_t argc = 1;
    napi_value argv[1];
    ModuleState& state = stateOf(env, info, &argc, argv);
    if (argc < 1) {
        napi_throw_type_error(env, nullptr, "setNotificationClickHandler requires one callback argument");
        return nullptr;
    }
    napi_valuetype type;
    if (napi_typeof(env, argv[0], &type) != napi_ok || type != napi_function) {
        napi_throw_type_error(env, nullptr, "setNotificationClickHandler expects a function");
        return nullptr;
    }

    // Made before the old one is let go, so a failure here keeps the earlier handler.
    napi_threadsafe_function handler = nullptr;
    if (napi_create_threadsafe_function(env, argv[0], nullptr, makeString(env, "notification_click_handler"),
                                        0, 1, nullptr, nullptr, nullptr, callClickHandler,
                                        &handler) != napi_ok) {
        return nullptr;
    }
    napi_threadsafe_function previous;
    {
        std::lock_guard<std::mutex> lock(state.clickMutex);
        previous = std::exchange(state.g_click_tsfn, handler);
    }
    if (previous != nullptr) napi_release_threadsafe_function(previous, napi_tsfn_release);

    state.installDelegate();
    return nullptr;
}

// The service thread is joined here, while Node is only closing the thread-safe function
// (it frees it after all cleanup hooks have run), so no queueing can reach freed memory.
void releaseModuleState(void* data) {
    delete static_cast<ModuleState*>(data);
}

napi_value init(napi_env env, napi_value exports) {
    auto* state = new ModuleState();
    napi_add_env_cleanup_hook(env, releaseModuleState, state);
    const std::pair<const char*, napi_callback> functions[] = {
        {"requestAuthorization", requestAuthorization},
        {"getAuthorizationStatus", getAuthorizationStatus},
        {"showNotification", showNotification},
        {"setNotificationClickHandler", setNotificationClickHandler},
    };
    for (const auto& [name, callback] : functions) {
        napi_value function;
        napi_create_function(env, name, NAPI_AUTO_LENGTH, callback, state, &function);
        napi_set_named_property(env, exports, name, function);
    }
    return exports;
}

} // namespace
} // namespace toastgate

NAPI_MODULE(toastgate, toastgate::init)

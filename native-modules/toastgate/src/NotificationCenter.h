#pragma once

// The user-notification service as the addon sees it: the permission, showing a
// notification, and a delegate told about the user's clicks. A provider calls
// completions and the delegate on a thread of its own, never on the caller's, and
// never after it has been destroyed.

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace toastgate {

// Keeps the host's keys in the order it wrote them.
using Json = nlohmann::ordered_json;

// The platform's authorization status values; the addon names them.
enum AuthorizationStatus : long {
    AuthorizationStatusNotDetermined = 0,
    AuthorizationStatusDenied = 1,
    AuthorizationStatusAuthorized = 2,
    AuthorizationStatusProvisional = 3,
    // The service answered with an error that says nothing about the permission.
    AuthorizationStatusUnanswerable = -1,
};

enum AuthorizationOptions : unsigned {
    AuthorizationOptionBadge = 1u << 0,
    AuthorizationOptionSound = 1u << 1,
    AuthorizationOptionAlert = 1u << 2,
};

struct NotificationContent {
    std::string title;
    std::string body;
    bool defaultSound = false;
    Json userInfo = Json::object();
};

struct NotificationRequest {
    std::string identifier;
    NotificationContent content;
};

struct NotificationResponse {
    std::string actionIdentifier;
    std::string requestIdentifier;
    const Json* userInfo = nullptr; // null when the service kept no user data
};

class NotificationCenterDelegate {
public:
    virtual ~NotificationCenterDelegate() = default;
    // Runs on the provider's thread; must not block on the script thread.
    virtual void didReceiveNotificationResponse(const NotificationResponse& response) noexcept = 0;
};

class NotificationCenter {
public:
    virtual ~NotificationCenter() = default;

    virtual void getNotificationSettings(std::function<void(long authorizationStatus)> completion) = 0;
    virtual void requestAuthorization(unsigned options, std::function<void(bool granted)> completion) = 0;
    // Fire and forget: whether the service accepted the request is not reported.
    virtual void addNotificationRequest(NotificationRequest request) = 0;
    // The delegate must outlive the center.
    virtual void setDelegate(NotificationCenterDelegate* delegate) = 0;
};

// The provider of this platform.
std::unique_ptr<NotificationCenter> makeNotificationCenter();

} // namespace toastgate

#pragma once

// Linux provider of the notification service: org.freedesktop.Notifications on the
// session bus, through one sd-bus connection of our own. The connection is touched
// only by the center's thread; callers hand it jobs and never wait on it here.
//
// Some daemons send ActionInvoked and NotificationClosed only to the connection that
// called Notify, so the same connection sends and listens.

#include "NotificationCenter.h"

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace toastgate {

class DbusNotificationCenter final : public NotificationCenter {
public:
    DbusNotificationCenter();
    ~DbusNotificationCenter() override; // stops and joins the thread

    DbusNotificationCenter(const DbusNotificationCenter&) = delete;
    DbusNotificationCenter& operator=(const DbusNotificationCenter&) = delete;

    void getNotificationSettings(std::function<void(long authorizationStatus)> completion) override;
    void requestAuthorization(unsigned options, std::function<void(bool granted)> completion) override;
    void addNotificationRequest(NotificationRequest request) override;
    void setDelegate(NotificationCenterDelegate* delegate) override;

private:
    enum class ServerAnswer { answered, absent, failed };
    using ReplyHandler = std::function<void(sd_bus_message* reply)>;

    struct Shown {
        std::string identifier;
        Json userInfo;
        std::string sender; // unique name of the daemon that returned the id
    };

    void post(std::function<void()> job);
    void run();
    void waitForWork();

    // Below: the center's thread only.
    bool ensureConnected();
    void dropConnection();
    void askServer(uint64_t timeoutUs, std::function<void(ServerAnswer)> done);
    void notify(NotificationRequest request);
    void callAsync(sd_bus_message* call, uint64_t timeoutUs, ReplyHandler onReply);
    static int onActionInvoked(sd_bus_message* message, void* userdata, sd_bus_error* error);
    static int onNotificationClosed(sd_bus_message* message, void* userdata, sd_bus_error* error);

    int wakeFd = -1;
    std::mutex jobsMutex;
    std::vector<std::function<void()>> jobs;
    bool stopping = false;
    std::atomic<NotificationCenterDelegate*> delegate{nullptr};

    sd_bus* bus = nullptr;
    std::unordered_map<uint32_t, Shown> shown; // by the daemon's notification id, until closed

    std::thread thread; // last: starts after everything above exists
};

} // namespace toastgate

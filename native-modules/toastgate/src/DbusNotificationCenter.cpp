/*
 * Shows desktop notifications over the user's D-Bus session through sd-bus and passes clicks on
 * them back to a delegate. Public calls queue a job under a mutex and wake one worker thread
 * through an eventfd; that thread alone uses the connection and the table of shown notifications,
 * so neither needs a lock. Replies and signals arrive as callbacks inside sd_bus_process on the
 * same thread. A reply to Notify records the id under which later click and close signals find
 * their notification.
 */
#include "DbusNotificationCenter.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

namespace toastgate {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// The script thread stops waiting for the status after 2 s; the call itself may take
// longer, and its late answer is dropped.
constexpr uint64_t kStatusCallTimeoutUs = 25'000'000;
constexpr uint64_t kAuthorizationCallTimeoutUs = 30'000'000;
constexpr uint64_t kNotifyCallTimeoutUs = 0; // sd-bus default

// The daemon reports a click on the notification itself as this action.
constexpr const char* kDefaultActionKey = "default";
constexpr const char* kDefaultActionLabel = "Open";
// Notification sound from the freedesktop sound theme.
constexpr const char* kDefaultSoundName = "message-new-instant";
constexpr int32_t kServerDefaultExpiry = -1;

// sd_bus_get_timeout reports absolute times on CLOCK_MONOTONIC, so waitForWork must compare them
// with this clock and not with wall time.
uint64_t monotonicNowUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1'000'000u + uint64_t(now.tv_nsec) / 1000u;
}

// The signal matches name no sender, so another peer on the bus can emit the same signals, and a
// restarted daemon can hand out the same ids. Comparing with the sender stored from the Notify
// reply ties an id to the daemon that issued it. A message without a sender does not match.
bool isFrom(sd_bus_message* message, const std::string& sender) {
    const char* from = sd_bus_message_get_sender(message);
    return from != nullptr && sender == from;
}

} // namespace

DbusNotificationCenter::DbusNotificationCenter() : wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Without a wake-up fd there is no thread; completions then never come and the
    // callers' bounded waits give their "no answer" results.
    if (wakeFd >= 0) thread = std::thread([this] { run(); });
}

// The order matters: the flag is set under the lock, the write wakes a sleeping poll, and the
// descriptor is closed after the join because the worker still polls it until then. Jobs still in
// the queue are destroyed without running, so their completions are not called.
DbusNotificationCenter::~DbusNotificationCenter() {
    {
        std::lock_guard<std::mutex> lock(jobsMutex);
        stopping = true;
    }
    if (wakeFd >= 0) {
        const uint64_t one = 1;
        (void)!write(wakeFd, &one, sizeof one);
    }
    if (thread.joinable()) thread.join();
    if (wakeFd >= 0) close(wakeFd);
}

// The completion runs on the worker thread, or inside the job itself when the request fails before
// it is sent.
void DbusNotificationCenter::getNotificationSettings(std::function<void(long)> completion) {
    post([this, completion = std::move(completion)] {
        askServer(kStatusCallTimeoutUs, [completion](ServerAnswer answer) {
            switch (answer) {
            case ServerAnswer::answered:
                completion(AuthorizationStatusAuthorized);
                break;
            case ServerAnswer::absent:
                completion(AuthorizationStatusDenied);
                break;
            case ServerAnswer::failed:
                completion(AuthorizationStatusUnanswerable);
                break;
            }
        });
    });
}

// There is no prompt on the desktop: the permission is granted when the service is there.
void DbusNotificationCenter::requestAuthorization(unsigned /*options*/,
                                                  std::function<void(bool)> completion) {
    post([this, completion = std::move(completion)] {
        askServer(kAuthorizationCallTimeoutUs,
                  [completion](ServerAnswer answer) { completion(answer == ServerAnswer::answered); });
    });
}

void DbusNotificationCenter::addNotificationRequest(NotificationRequest request) {
    post([this, request = std::move(request)]() mutable { notify(std::move(request)); });
}

// The worker loads the pointer anew for each click; null turns delivery off.
void DbusNotificationCenter::setDelegate(NotificationCenterDelegate* newDelegate) {
    delegate.store(newDelegate);
}

void DbusNotificationCenter::post(std::function<void()> job) {
    if (wakeFd < 0) return;
    {
        std::lock_guard<std::mutex> lock(jobsMutex);
        jobs.push_back(std::move(job));
    }
    // Written after the job is queued, so a woken worker finds it. If the worker is not in poll
    // yet, the eventfd counter stays above zero and the next poll returns at once.
    const uint64_t one = 1;
    (void)!write(wakeFd, &one, sizeof one);
}

void DbusNotificationCenter::run() {
    for (;;) {
        std::vector<std::function<void()>> ready;
        {
            std::lock_guard<std::mutex> lock(jobsMutex);
            if (stopping) break;
            // Taking the whole queue lets the jobs run without the lock, in posting order, so
            // posting threads do not wait for D-Bus work.
            ready.swap(jobs);
        }
        for (auto& job : ready)
            job();

        if (bus != nullptr) {
            int r;
            // One sd_bus_process call handles at most one message, so it repeats until nothing is
            // left to do; the jobs ran first, so calls they queued are handled in this pass too.
            while ((r = sd_bus_process(bus, nullptr)) > 0) {
            }
            // A broken connection has already failed its pending calls inside
            // sd_bus_process; the next job connects again.
            if (r < 0) dropConnection();
        }
        waitForWork();
    }
    // No flush: a stuck daemon must not hold up the environment's teardown.
    if (bus != nullptr) bus = sd_bus_close_unref(bus);
}

// sd_bus_wait, plus the wake-up fd through which jobs arrive.
void DbusNotificationCenter::waitForWork() {
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {-1, 0, 0}};
    nfds_t count = 1;
    int timeoutMs = -1;
    if (bus != nullptr) {
        const int fd = sd_bus_get_fd(bus);
        // Asked again on each wait, because sd-bus wants write readiness only while it has output
        // queued.
        const int events = sd_bus_get_events(bus);
        if (fd >= 0 && events >= 0) {
            fds[1] = {fd, short(events), 0};
            count = 2;
        }
        uint64_t untilUs = UINT64_MAX;
        if (sd_bus_get_timeout(bus, &untilUs) >= 0 && untilUs != UINT64_MAX) {
            const uint64_t nowUs = monotonicNowUs();
            // Rounded up, so that 1500 us becomes 2 ms: rounding down would wake before the
            // deadline and then spin with a timeout of 0. A deadline already past gives 0, and
            // without one the -1 waits until a descriptor is ready.
            timeoutMs = untilUs <= nowUs ? 0 : int((untilUs - nowUs + 999) / 1000);
        }
    }
    if (poll(fds, count, timeoutMs) > 0 && (fds[0].revents & POLLIN)) {
        // One read resets the counter however many posts raised it. Without it the descriptor
        // would stay readable and the loop would never sleep.
        uint64_t pending;
        (void)!read(wakeFd, &pending, sizeof pending);
    }
}

// Connects on the first job that needs the bus, and again after a drop. The new connection is
// stored in bus only once both signal matches are requested, so a non-null bus implies that clicks
// and closings are being listened for.
bool DbusNotificationCenter::ensureConnected() {
    if (bus != nullptr) return true;
    sd_bus* opened = nullptr;
    if (sd_bus_open_user_with_description(&opened, "toastgate") < 0) return false;
    if (sd_bus_match_signal_async(opened, nullptr, nullptr, kPath, kInterface, "ActionInvoked",
                                  onActionInvoked, nullptr, this) < 0 ||
        sd_bus_match_signal_async(opened, nullptr, nullptr, kPath, kInterface, "NotificationClosed",
                                  onNotificationClosed, nullptr, this) < 0) {
        sd_bus_close_unref(opened);
        return false;
    }
    bus = opened;
    return true;
}

void DbusNotificationCenter::dropConnection() {
    bus = sd_bus_close_unref(bus);
    // Ids belong to the daemon behind the old connection.
    shown.clear();
}

// Whether the service answers GetServerInformation.
void DbusNotificationCenter::askServer(uint64_t timeoutUs, std::function<void(ServerAnswer)> done) {
    // A session bus that cannot be reached counts as a missing service, which
    // getNotificationSettings reports as denied.
    if (!ensureConnected()) {
        done(ServerAnswer::absent);
        return;
    }
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus, &call, kService, kPath, kInterface, "GetServerInformation") < 0) {
        done(ServerAnswer::failed);
        return;
    }
    callAsync(call, timeoutUs, [done](sd_bus_message* reply) {
        if (reply == nullptr) {
            done(ServerAnswer::failed);
        } else if (!sd_bus_message_is_method_error(reply, nullptr)) {
            // A timeout also arrives as an error reply; it is neither of the two missing-name
            // errors below and so ends as failed.
            done(ServerAnswer::answered);
        } else if (sd_bus_message_is_method_error(reply, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
                   sd_bus_message_is_method_error(reply, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
            done(ServerAnswer::absent);
        } else {
            done(ServerAnswer::failed);
        }
    });
    // sd-bus holds its own reference to a message it has queued, so this gives up just the local
    // one.
    sd_bus_message_unref(call);
}

void DbusNotificationCenter::notify(NotificationRequest request) {
    if (!ensureConnected()) return;
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus, &call, kService, kPath, kInterface, "Notify") < 0) return;
    const NotificationContent& content = request.content;
    // The format string tells sd-bus how to read the variadic arguments, so the zero needs its
    // exact 32-bit type. As the id to replace, 0 asks for a new notification.
    int r = sd_bus_message_append(call, "susss", program_invocation_short_name, uint32_t(0), "",
                                  content.title.c_str(), content.body.c_str());
    if (r >= 0) r = sd_bus_message_append(call, "as", 2, kDefaultActionKey, kDefaultActionLabel);
    if (r >= 0) {
        // One entry is written as key, variant type and value. Without a sound an empty dictionary
        // is still appended, as the method signature requires the argument.
        r = content.defaultSound
                ? sd_bus_message_append(call, "a{sv}", 1, "sound-name", "s", kDefaultSoundName)
                : sd_bus_message_append(call, "a{sv}", 0);
    }
    if (r >= 0) r = sd_bus_message_append(call, "i", kServerDefaultExpiry);
    if (r >= 0) {
        callAsync(call, kNotifyCallTimeoutUs,
                  [this, request = std::move(request)](sd_bus_message* reply) mutable {
                      uint32_t id = 0;
                      if (reply == nullptr || sd_bus_message_is_method_error(reply, nullptr) ||
                          sd_bus_message_read(reply, "u", &id) < 0) {
                          return;
                      }
                      // The reply carries the daemon's unique bus name, although the call was
                      // addressed to its well-known name; signals carry the unique name too, which
                      // is what isFrom compares.
                      const char* sender = sd_bus_message_get_sender(reply);
                      shown[id] = Shown{std::move(request.identifier), std::move(request.content.userInfo),
                                        sender != nullptr ? sender : ""};
                  });
    }
    sd_bus_message_unref(call);
}

// Runs `onReply` once with the reply (or an error reply), or with null when the call
// cannot be sent. A call still pending when the connection is closed is dropped.
void DbusNotificationCenter::callAsync(sd_bus_message* call, uint64_t timeoutUs, ReplyHandler onReply) {
    auto handler = std::make_unique<ReplyHandler>(std::move(onReply));
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_call_async(
        bus, &slot, call,
        [](sd_bus_message* reply, void* userdata, sd_bus_error*) -> int {
            (*static_cast<ReplyHandler*>(userdata))(reply);
            return 0;
        },
        handler.get(), timeoutUs);
    // On this path the unique_ptr still owns the handler and frees it after the call.
    if (r < 0) {
        (*handler)(nullptr);
        return;
    }
    sd_bus_slot_set_destroy_callback(slot,
                                     [](void* userdata) { delete static_cast<ReplyHandler*>(userdata); });
    // From here the slot's destroy callback owns the handler and frees it after a reply or when
    // the connection goes away. The slot is made floating so that the bus keeps it; otherwise
    // dropping the last reference below would cancel the call.
    handler.release();
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
}

int DbusNotificationCenter::onActionInvoked(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<DbusNotificationCenter*>(userdata);
    uint32_t id = 0;
    const char* action = nullptr;
    if (sd_bus_message_read(message, "us", &id, &action) < 0) return 0;
    const auto it = self->shown.find(id);
    if (it == self->shown.end() || !isFrom(message, it->second.sender)) return 0;
    if (NotificationCenterDelegate* target = self->delegate.load()) {
        // The action text lies in the message and userInfo in the table, so the pointers hold for
        // this call but not beyond a later close signal. The entry stays, since a click does not
        // remove it.
        target->didReceiveNotificationResponse({action, it->second.identifier, &it->second.userInfo});
    }
    return 0;
}

int DbusNotificationCenter::onNotificationClosed(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<DbusNotificationCenter*>(userdata);
    uint32_t id = 0;
    uint32_t reason = 0;
    if (sd_bus_message_read(message, "uu", &id, &reason) < 0) return 0;
    const auto it = self->shown.find(id);
    // Forgetting the id here keeps the table from growing and stops later signals with that id
    // from reaching the delegate.
    if (it != self->shown.end() && isFrom(message, it->second.sender)) self->shown.erase(it);
    return 0;
}

std::unique_ptr<NotificationCenter> makeNotificationCenter() {
    return std::make_unique<DbusNotificationCenter>();
}

} // namespace toastgate

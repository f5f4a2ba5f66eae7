/*
 * Checks how a DeviceSubscribers list passes changes on, gathers retry wishes and removes entries.
 * The tests add Subscribers with one or both callbacks, then drive the list through changed() and
 * wantRetry(). The callbacks write into locals captured by reference, which must outlive the
 * calls. The last test runs changed() and remove() on two threads, ordered by promises.
 */
#include "Platform/DeviceDirectory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace vopra;
using namespace std::chrono_literals;

namespace {

TEST(DeviceSubscribers, ChangesReachTheSubscribersInOrderUntilRemoved) {
    DeviceSubscribers subscribers;
    std::vector<std::string> calls;
    auto snapshot = std::make_shared<const DeviceSnapshot>();
    auto recorder = [&](std::string name) {
        // The snapshot is captured by reference, so the check follows the later switch to null;
        // the name is copied because the parameter is gone once recorder returns.
        return DeviceDirectory::Subscriber{[&calls, &snapshot, name](const auto& given) {
            EXPECT_EQ(given, snapshot);
            calls.push_back(name);
        }};
    };
    auto first = subscribers.add(recorder("first"));
    subscribers.add({nullptr, [](bool) { return true; }}); // hears no changes
    auto third = subscribers.add(recorder("third"));
    EXPECT_NE(first, third);
    subscribers.changed(snapshot);
    subscribers.remove(first);
    subscribers.add(recorder("fourth"));
    subscribers.changed(snapshot);
    subscribers.remove(third);
    snapshot = nullptr; // the server went away
    subscribers.changed(snapshot);
    // Round one reaches first and third, round two third and fourth, the null round fourth alone:
    // 2 + 2 + 1 = 5 calls.
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "third", "third", "fourth", "fourth"}));
}

// Each subscriber decides for itself, so every one is asked even when an earlier one wants a re-read.
TEST(DeviceSubscribers, RetryWhenAnySubscriberWantsOne) {
    struct Case {
        const char* name;
        std::vector<std::optional<bool>> answers; // nothing: the subscriber asks for no retries
        bool expected;
    };
    const Case cases[] = {
        {"no subscribers", {}, false},
        {"none wants one", {false, false}, false},
        {"the first wants one", {true, false}, true},
        {"the last wants one", {false, true}, true},
        {"one without an answer", {std::nullopt, true}, true},
        {"only one without an answer", {std::nullopt}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceSubscribers subscribers;
        std::vector<int> asked(c.answers.size());
        for (size_t i = 0; i < c.answers.size(); ++i) {
            DeviceDirectory::Subscriber subscriber;
            if (auto answer = c.answers[i]) {
                subscriber.wantsRetry = [&, i, answer = *answer](bool serverAway) {
                    EXPECT_TRUE(serverAway);
                    ++asked[i];
                    return answer;
                };
            }
            subscribers.add(std::move(subscriber));
        }
        EXPECT_EQ(subscribers.wantRetry(true), c.expected);
        // With {true, false} both counts must be 1, which fails if the asking stops at the first
        // yes.
        for (size_t i = 0; i < c.answers.size(); ++i)
            EXPECT_EQ(asked[i], c.answers[i] ? 1 : 0) << i;
    }
}

// An owner unsubscribes before it goes away; a call still running on the provider's thread must end first.
TEST(DeviceSubscribers, RemovingWaitsForACallInProgress) {
    DeviceSubscribers subscribers;
    std::promise<void> entered, release;
    std::atomic<bool> removed = false;
    // Starts true so that only the callback's own reading can turn it false.
    bool removedDuringCall = true;
    auto id = subscribers.add({[&](const auto&) {
        entered.set_value();
        release.get_future().wait();
        removedDuringCall = removed;
    }});
    std::thread provider([&] { subscribers.changed(nullptr); });
    // The callback must be running before remove() starts; had remove() gone first, there might be
    // no call left to wait for.
    entered.get_future().wait();
    std::thread owner([&] {
        subscribers.remove(id);
        removed = true;
    });
    std::this_thread::sleep_for(50ms); // time for a remove that does not wait to return
    release.set_value();
    owner.join();
    provider.join();
    EXPECT_FALSE(removedDuringCall);
}

} // namespace

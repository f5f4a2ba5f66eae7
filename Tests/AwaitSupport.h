#pragma once
// Waiting for an actor's operation from a test's own thread: the test runs its main queue until the
// operation is done, so listeners delivered there keep flowing meanwhile.

#include <asio.hpp>

#include <chrono>
#include <future>
#include <stdexcept>

namespace vopra {

// An operation that never finishes fails the test after a minute (the exception reaches the test's body)
// instead of hanging the suite until its time-out.
template <class T> T awaitOn(asio::io_context& mainQueue, asio::awaitable<T> task) {
    auto future = asio::co_spawn(mainQueue, std::move(task), asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the awaited operation did not finish within a minute");
        mainQueue.restart();
        mainQueue.run_for(std::chrono::milliseconds(1));
    }
    return future.get();
}

// Runs what the queue holds, and what that queues in turn (components whose strands run on it included),
// until nothing is left to do.
inline void drainUntilIdle(asio::io_context& queue) {
    do
        queue.restart();
    while (queue.poll() > 0);
}

// Runs the main queue until `done` holds; false after ten seconds (the caller asserts on it).
template <class Condition> bool runUntil(asio::io_context& mainQueue, Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        mainQueue.restart();
        mainQueue.run_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The same for a test that has no main queue of its own: a fresh context runs until the operation is done,
// and then until no pool thread still holds work on it (a second at most): a finishing coroutine releases
// its hold on the caller's context a moment after the result arrived, and destroying the context first
// crashes that thread.
template <class T> T awaitOnce(asio::awaitable<T> task) {
    asio::io_context context;
    struct Drain {
        asio::io_context& context;
        ~Drain() {
            context.restart();
            context.run_for(std::chrono::seconds(1));
        }
    } drain{context};
    return awaitOn(context, std::move(task));
}

} // namespace vopra

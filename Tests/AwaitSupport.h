#pragma once
// Waiting for an actor's operation from a test's own thread: the test runs its main queue until the
// operation is done, so listeners delivered there keep flowing meanwhile.

#include <asio.hpp>

#include <chrono>
#include <future>

namespace vopra {

template <class T>
T awaitOn(asio::io_context& mainQueue, asio::awaitable<T> task) {
    auto future = asio::co_spawn(mainQueue, std::move(task), asio::use_future);
    while (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        mainQueue.restart();
        mainQueue.run_for(std::chrono::milliseconds(1));
    }
    return future.get();
}

// The same for a test that has no main queue of its own: a fresh context runs until the operation is done.
// It runs until nothing counts work on the context any more, not just until the result is there: an actor
// that resumes the caller from a pool thread releases its hold on the caller's context only after that, and
// the context must outlive it (a test that destroyed it at once crashed now and then in the pool thread).
template <class T>
T awaitOnce(asio::awaitable<T> task) {
    asio::io_context context;
    auto future = asio::co_spawn(context, std::move(task), asio::use_future);
    context.run();
    return future.get();
}

} // namespace vopra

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
template <class T>
T awaitOnce(asio::awaitable<T> task) {
    asio::io_context context;
    auto future = asio::co_spawn(context, std::move(task), asio::use_future);
    // Runs until no pool thread holds the context either: the strand that resumed us may still be
    // dropping its copy of our executor after the result is in, and the context must outlive that.
    context.run();
    return future.get();
}

} // namespace vopra

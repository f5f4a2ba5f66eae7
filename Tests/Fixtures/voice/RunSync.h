#pragma once
// Drives one operation of an actor built on `context` to completion on the calling thread.

#include <asio.hpp>

#include <utility>

namespace vopra::testing_voice {

template <class T> T runSync(asio::io_context& context, asio::awaitable<T> operation) {
    auto future = asio::co_spawn(context, std::move(operation), asio::use_future);
    context.restart();
    context.run();
    return future.get();
}

} // namespace vopra::testing_voice

#include "Platform/Clock.h"

#include "WallClock.h"

namespace vopra {

namespace {

class SystemClock final : public Clock {
public:
    double now() override { return secondsSince1970(); }
    asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, duration);
        std::error_code ignored;
        auto token = asio::redirect_error(asio::use_awaitable, ignored);
        co_await timer.async_wait(token);
    }
};

} // namespace

std::shared_ptr<Clock> makeSystemClock() {
    return std::make_shared<SystemClock>();
}

} // namespace vopra

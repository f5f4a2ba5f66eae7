#pragma once
// The actor toolkit every component is built on.
//
// - A component owns a `Strand` on the shared thread pool; every coroutine that touches its state runs there.
// - A public operation is `asio::awaitable<T>` and hops onto the strand with `runOn`, so the caller is
//   suspended (not blocked) and resumes on its own executor afterwards.
// - Background work is `spawnDetached`, holding the component weakly: it does nothing once the
//   component is gone.
// - `AsyncStream<T>` is an unbounded queue whose producer may be any thread and
//   whose single consumer awaits the next item or the end, normal or with an error.
//
// Compiler rule (GCC 12): inside a coroutine, never write a lambda or a brace-initialised temporary as part
// of a co_await expression; GCC relocates such temporaries bitwise and corrupts what they hold (a
// std::string capture is enough). Name the closure first, then co_await. `runOn` takes only named bodies
// so the compiler enforces this at its call sites.

#include <asio.hpp>

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace vopra {

using Executor = asio::any_io_executor;
using Strand = asio::strand<Executor>;

// The process-wide pool on which component strands run. Created on first use, lives until exit.
asio::thread_pool& sharedPool();

// A fresh strand on the shared pool (or on any executor, for tests that drive their own context).
// Given a strand, it gives that strand back rather than one nested in it: an owner that hands its strand
// to the parts it alone uses keeps their calls on one thread, with no hand-off between strands.
Strand makeStrand();
Strand makeStrand(const Executor& executor);

// Runs the coroutine that `body()` returns on `strand`; the caller resumes on its own executor with the
// result, and exceptions thrown by the body reach it. `body` must be a named callable that outlives the
// await (see the compiler rule above):
//     auto body = [&] { return stopOnStrand(); };
//     co_await runOn(strand, body);
template <class Body> auto runOn(const Strand& strand, Body& body) {
    return asio::co_spawn(strand, body(), asio::use_awaitable);
}

// Writes what ended a background task to standard error, once.
void reportDetachedFailure(std::exception_ptr failure);

// Writes what ended `task` of `component` to standard error, once: "[Component] task: what".
void reportTaskFailure(const char* component, const char* task, std::exception_ptr failure);

// The completion token of a task that nobody awaits, in place of asio::detached, which drops what the
// task throws:
//     asio::co_spawn(strand, std::move(watch), reportFailureOf("MicrophoneCapture", "watchdog"));
struct ReportFailure {
    const char* component;
    const char* task;
    void operator()(std::exception_ptr failure) const {
        if (failure) reportTaskFailure(component, task, failure);
    }
};
inline ReportFailure reportFailureOf(const char* component, const char* task) {
    return {component, task};
}

// Starts a background task on `executor` that holds `owner` weakly: when the owner is already gone
// the task does nothing; otherwise `work(owner)` runs with a strong reference held for its duration.
// The task is always queued, never run inline, even when the caller is already on `executor`: callers
// are often inside a platform callback holding that platform's lock. It is deferred rather than posted:
// queued from a pool thread it runs on that thread after the caller's handler instead of waking another
// one (a wake-up per event is most of what an event costs). An exception that ends the task is written to
// standard error; it never escapes into the pool.
template <class T, class Work>
void spawnDetached(const Executor& executor, std::weak_ptr<T> owner, Work work) {
    asio::defer(executor, [executor, owner = std::move(owner), work = std::move(work)]() mutable {
        asio::co_spawn(
            executor,
            [owner = std::move(owner), work = std::move(work)]() mutable -> asio::awaitable<void> {
                auto strong = owner.lock();
                if (!strong) co_return;
                co_await work(strong);
            },
            [](std::exception_ptr failure) {
                if (failure) reportDetachedFailure(failure);
            });
    });
}

// The audio thread: the session's strand runs here and nothing else does. It drains the captures' rings
// and runs the processing chain; it never waits on a server, a bus, a process or the disk, so a slow peer
// elsewhere cannot hold the meeting's audio up. Joined at exit by `finishPools`.
asio::thread_pool& audioPool();
// Whether the caller runs on the audio thread (where nothing may wait).
bool onAudioThread();

// The pool for blocking work (finishing a file, a permission probe, the desktop tree, the captures' and
// monitors' device calls): its threads may wait on the disk or a server for seconds, which the component
// strands' pool must not. Joined at exit by `finishPools`.
asio::thread_pool& blockingPool();

// At exit, after the components have stopped: lets queued blocking work finish, then stops the pools and
// joins their threads.
void finishPools();

// Runs a blocking `job` on the blocking pool and resumes the caller on its executor with its result, so
// the caller's strand stays free meanwhile. An exception thrown by `job` reaches the caller.
template <class Job> auto onBlockingPool(Job job) -> asio::awaitable<decltype(job())> {
    using Result = decltype(job());
    using Outcome = std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>>;
    auto initiation = [job = std::move(job)](auto handler) mutable {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        asio::post(blockingPool(), [job = std::move(job), shared]() mutable {
            std::exception_ptr failure;
            Outcome outcome{};
            try {
                if constexpr (std::is_void_v<Result>) {
                    job();
                } else {
                    outcome.emplace(job());
                }
            } catch (...) {
                failure = std::current_exception();
            }
            auto executor = asio::get_associated_executor(*shared);
            asio::post(executor, [shared, failure, outcome = std::move(outcome)]() mutable {
                (*shared)(failure, std::move(outcome));
            });
        });
    };
    auto outcome =
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Outcome)>(
            std::move(initiation), asio::use_awaitable);
    if constexpr (!std::is_void_v<Result>) co_return std::move(*outcome);
}

// `onBlockingPool` with a deadline: the result, or nothing when `job` has not finished within `limit`
// (it still runs to its end on the pool, and its result is dropped). For a reply that must come in time
// whatever a server or a peer does. The caller's executor must be a strand (or one thread).
template <class Job>
auto onBlockingPoolWithin(std::chrono::steady_clock::duration limit, Job job)
    -> asio::awaitable<std::optional<decltype(job())>> {
    using Result = decltype(job());
    struct State {
        explicit State(const Executor& executor) : timer(executor) {}
        asio::steady_timer timer;
        bool settled = false; // on the caller's executor
        std::optional<Result> result;
        std::exception_ptr failure;
    };
    auto state = std::make_shared<State>(co_await asio::this_coro::executor);
    state->timer.expires_after(limit);
    asio::post(blockingPool(), [state, job = std::move(job)]() mutable {
        std::optional<Result> result;
        std::exception_ptr failure;
        try {
            result.emplace(job());
        } catch (...) {
            failure = std::current_exception();
        }
        // The state (and its timer) goes with the result, so it is released on the caller's executor,
        // never last on this thread.
        auto executor = state->timer.get_executor();
        asio::post(executor, [state = std::move(state), result = std::move(result), failure]() mutable {
            if (state->settled) return; // too late: the caller has moved on
            state->settled = true;
            state->result = std::move(result);
            state->failure = failure;
            state->timer.cancel();
        });
    });
    std::error_code cancelled;
    co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    state->settled = true;
    if (state->failure) std::rethrow_exception(state->failure);
    co_return std::move(state->result);
}

// Unbounded single-consumer stream. `yield` and `finish` may be called from any thread and never block
// beyond a short lock. The consumer calls `next()`: an item, std::nullopt at the normal end, or the
// error that ended the stream, rethrown. Items yielded after the end are dropped.
//
// A producer that knows when an item arrived (a capture stamps each block on the audio thread) yields
// it with that stamp; the consumer reads it with `nextArrival()` or `tryNext()`.
template <class T> class AsyncStream : public std::enable_shared_from_this<AsyncStream<T>> {
public:
    using TerminationHandler = std::function<void()>;
    // An item and when it arrived (0 when the producer did not say).
    struct Arrival {
        T item;
        double at = 0;
    };

    static std::shared_ptr<AsyncStream> create() { return std::shared_ptr<AsyncStream>(new AsyncStream()); }

    ~AsyncStream() { terminate(); }

    // Producer side.
    void yield(T item, double at = 0) {
        Waiter waiter;
        std::optional<Arrival> handed;
        {
            std::lock_guard lock(mutex);
            if (finished) return;
            if (!pending) {
                items.push_back(Arrival{std::move(item), at});
                return;
            }
            // A waiting consumer has taken everything queued before it waited.
            handed.emplace(Arrival{std::move(item), at});
            waiter = std::move(pending);
            pending = nullptr;
            handedOver = true;
        }
        waiter(nullptr, std::move(handed));
    }

    // Ends the stream; buffered items are still delivered before the end (or the error).
    void finish(std::exception_ptr error = nullptr) {
        Waiter waiter;
        TerminationHandler onEnd;
        {
            std::lock_guard lock(mutex);
            if (finished) return;
            finished = true;
            failure = error;
            if (pending) {
                waiter = std::move(pending);
                pending = nullptr;
            }
            onEnd = std::move(terminationHandler);
            terminationHandler = nullptr;
        }
        if (waiter) waiter(failure, std::nullopt);
        if (onEnd) onEnd();
    }

    // Consumer side: gives up on the stream. Buffered items are dropped, a waiting `next()` sees the
    // normal end, and the termination handler runs.
    void terminate() {
        {
            std::lock_guard lock(mutex);
            items.clear();
            failure = nullptr;
        }
        finish();
    }

    // Called once when the stream ends for any reason (finish, terminate, destruction). If the stream
    // has already ended it runs at once, on the caller's thread.
    void onTermination(TerminationHandler handler) {
        {
            std::lock_guard lock(mutex);
            if (!finished) {
                terminationHandler = std::move(handler);
                return;
            }
        }
        if (handler) handler();
    }

    bool isFinished() const {
        std::lock_guard lock(mutex);
        return finished;
    }

    // The next item if one is there; never waits and never takes the end. Nothing while an item handed to
    // a waiting `next()` has not reached it yet: the items after it would overtake it.
    std::optional<Arrival> tryNext() {
        std::lock_guard lock(mutex);
        if (items.empty() || handedOver) return std::nullopt;
        std::optional<Arrival> item(std::move(items.front()));
        items.pop_front();
        return item;
    }

    // Waits for the next item. Only one consumer may wait at a time.
    asio::awaitable<std::optional<T>> next() {
        return await<T>([](Arrival&& arrival) { return std::move(arrival.item); });
    }
    // `next()` with the item's stamp.
    asio::awaitable<std::optional<Arrival>> nextArrival() {
        return await<Arrival>([](Arrival&& arrival) { return std::move(arrival); });
    }

private:
    AsyncStream() = default;
    using Waiter = std::function<void(std::exception_ptr, std::optional<Arrival>)>;

    // Not a coroutine itself, so the initiation closure is an ordinary local.
    template <class Out, class Project> asio::awaitable<std::optional<Out>> await(Project project) {
        auto self = this->shared_from_this();
        auto initiation = [self, project](auto handler) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            std::weak_ptr<AsyncStream> weak = self;
            // Completion always goes through the handler's own executor, never inline on a producer
            // thread: the consumer resumes where it waited (deferred, as in spawnDetached).
            Waiter waiter = [shared, project, weak](std::exception_ptr error, std::optional<Arrival> value) {
                auto executor = asio::get_associated_executor(*shared);
                std::optional<Out> out;
                if (value) out.emplace(project(std::move(*value)));
                asio::defer(executor, [shared, weak, error, out = std::move(out)]() mutable {
                    if (out) {
                        if (auto stream = weak.lock()) {
                            std::lock_guard lock(stream->mutex);
                            stream->handedOver = false;
                        }
                    }
                    (*shared)(error, std::move(out));
                });
            };
            std::unique_lock lock(self->mutex);
            if (!self->items.empty()) {
                std::optional<Arrival> item(std::move(self->items.front()));
                self->items.pop_front();
                self->handedOver = true;
                lock.unlock();
                waiter(nullptr, std::move(item));
            } else if (self->finished) {
                auto error = self->failure;
                lock.unlock();
                waiter(error, std::nullopt);
            } else {
                self->pending = std::move(waiter);
            }
        };
        return asio::async_initiate<decltype(asio::use_awaitable),
                                    void(std::exception_ptr, std::optional<Out>)>(std::move(initiation),
                                                                                  asio::use_awaitable);
    }

    mutable std::mutex mutex;
    std::deque<Arrival> items;
    Waiter pending;
    TerminationHandler terminationHandler;
    std::exception_ptr failure;
    bool finished = false;
    bool handedOver = false; // an item is on its way to the consumer's `next()`
};

} // namespace vopra

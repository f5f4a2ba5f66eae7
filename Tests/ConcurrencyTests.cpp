#include "AwaitSupport.h"
#include "CaptureRing.h"
#include "Concurrency.h"
#include "Output.h"
#include "PoolSettling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace vopra;

namespace {

// Runs a coroutine on its own io_context thread and waits for its result.
template <class T> T runBlocking(asio::io_context& io, asio::awaitable<T> task) {
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    io.run();
    return future.get();
}

// Declared after a test's own io_context: a pool thread that has handed a result to that context may still
// be inside the hand-off (or hold the last copy of an executor on it) when the context's run ends, so the
// pools finish with it before it goes.
struct PoolsLetGo {
    ~PoolsLetGo() { EXPECT_TRUE(vopra::testing::settlePools()); }
};

// A minimal actor. Like any actor it is reentrant at its own suspension points, but the stretches between
// them (jobs) never overlap: `increment` notices if two of its jobs ever run at once.
class Counter : public std::enable_shared_from_this<Counter> {
public:
    asio::awaitable<int> increment() {
        auto body = [this]() -> asio::awaitable<int> {
            if (inside.exchange(true)) overlapped = true;
            int seen = value;
            // Widens the window in which an overlapping job would be seen; volatile keeps the spin.
            volatile int spin = 0;
            while (spin < 2000)
                spin = spin + 1;
            value = seen + 1;
            inside = false;
            co_return value;
        };
        co_return co_await runOn(strand, body);
    }
    Strand strand = makeStrand();
    int value = 0;
    std::atomic<bool> inside{false};
    bool overlapped = false;
};

} // namespace

TEST(Actor, JobsNeverOverlapAndOneCallerSeesItsOrder) {
    auto counter = std::make_shared<Counter>();
    // Four callers on four threads; each awaits its calls one after another.
    constexpr int callers = 4, calls = 200;
    std::vector<std::vector<int>> seen(callers);
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    for (int c = 0; c < callers; ++c)
        contexts.push_back(std::make_unique<asio::io_context>());
    const PoolsLetGo letGo;
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
        threads.emplace_back([&, c] {
            asio::io_context& io = *contexts[c];
            auto run = [&]() -> asio::awaitable<void> {
                for (int i = 0; i < calls; ++i)
                    seen[c].push_back(co_await counter->increment());
            };
            asio::co_spawn(io, run(), asio::detached);
            io.run();
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(counter->overlapped);
    EXPECT_EQ(counter->value, callers * calls);
    for (const auto& values : seen) {
        ASSERT_EQ(values.size(), size_t(calls));
        EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    }
}

TEST(Actor, CallerExecutorStaysFreeWhileWaiting) {
    // The caller's context has one thread; while it waits for the actor, another job on that same
    // context must still run, or this would deadlock.
    asio::io_context io;
    const PoolsLetGo letGo;
    auto strand = makeStrand();
    std::promise<void> released;
    auto gate = released.get_future().share();
    bool otherJobRan = false;
    auto body = [&]() -> asio::awaitable<int> {
        gate.wait(); // blocks a pool thread until the caller's context ran the other job
        co_return 7;
    };
    auto caller = [&]() -> asio::awaitable<int> { co_return co_await runOn(strand, body); };
    auto future = asio::co_spawn(io, caller(), asio::use_future);
    asio::post(io, [&] {
        otherJobRan = true;
        released.set_value();
    });
    io.run();
    EXPECT_TRUE(otherJobRan);
    EXPECT_EQ(future.get(), 7);
}

TEST(Actor, ErrorsReachTheCaller) {
    asio::io_context io;
    const PoolsLetGo letGo;
    auto strand = makeStrand();
    auto body = []() -> asio::awaitable<int> {
        throw std::runtime_error("boom");
        co_return 0;
    };
    auto caller = [&]() -> asio::awaitable<int> { co_return co_await runOn(strand, body); };
    EXPECT_THROW(runBlocking(io, caller()), std::runtime_error);
}

TEST(Actor, PartsHandedTheirOwnersStrandShareIt) {
    asio::io_context io;
    auto owner = makeStrand(io.get_executor());
    EXPECT_TRUE(makeStrand(Executor(owner)) == owner);
    // Any other executor gets a strand of its own.
    EXPECT_FALSE(makeStrand(io.get_executor()) == owner);
    EXPECT_FALSE(makeStrand(Executor(io.get_executor())) == makeStrand(Executor(io.get_executor())));
}

// A blocking job with a deadline: its result in time, nothing once the deadline has passed (the caller goes
// on while the job is still running, and its late result is dropped), and its error either way it ends.
TEST(BlockingPoolWithin, AnswersInTimeOrGivesUpWithoutWaitingForTheJob) {
    using namespace std::chrono_literals;
    asio::io_context io;
    const Strand caller = makeStrand(io.get_executor());
    const PoolsLetGo letGo;
    auto quick = [] { return 42; };
    auto within = [&](auto limit, auto job) {
        return asio::co_spawn(caller, onBlockingPoolWithin(limit, job), asio::use_future);
    };
    auto inTime = within(2s, quick);
    io.run();
    EXPECT_EQ(inTime.get(), std::optional<int>(42));

    std::promise<void> release;
    auto held = release.get_future().share();
    auto stuck = [held] {
        held.wait();
        return 7;
    };
    const auto asked = std::chrono::steady_clock::now();
    auto late = within(100ms, stuck);
    io.restart();
    io.run();
    EXPECT_EQ(late.get(), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s); // not held until the job ends
    release.set_value();
    {
        // The late result arrives at the caller's executor, which drops it.
        auto waiting = asio::make_work_guard(io);
        io.restart();
        EXPECT_EQ(io.run_one_for(5s), 1u);
    }

    auto failing = [] {
        throw std::runtime_error("no server");
        return 0;
    };
    auto failed = within(2s, failing);
    io.restart();
    io.run();
    EXPECT_THROW(failed.get(), std::runtime_error);
}

TEST(SpawnDetached, DoesNothingOnceTheOwnerIsGone) {
    asio::io_context io;
    int runs = 0;
    auto work = [&runs](std::shared_ptr<int>) -> asio::awaitable<void> {
        ++runs;
        co_return;
    };
    auto alive = std::make_shared<int>(1);
    spawnDetached(io.get_executor(), std::weak_ptr<int>(alive), work);
    {
        auto gone = std::make_shared<int>(2);
        spawnDetached(io.get_executor(), std::weak_ptr<int>(gone), work);
    }
    io.run();
    EXPECT_EQ(runs, 1);
}

TEST(SpawnDetached, NeverRunsInsideItsCaller) {
    // A platform callback may call it while holding a lock the task would need: even a caller already
    // on the target executor must return before the task starts.
    asio::io_context io;
    auto strand = makeStrand(io.get_executor());
    auto owner = std::make_shared<int>(0);
    std::vector<std::string> order;
    auto task = [&order](std::shared_ptr<int>) -> asio::awaitable<void> {
        order.push_back("task");
        co_return;
    };
    asio::post(strand, [&] {
        spawnDetached(Executor(strand), std::weak_ptr<int>(owner), task);
        order.push_back("caller returned");
    });
    io.run();
    EXPECT_EQ(order, (std::vector<std::string>{"caller returned", "task"}));
}

TEST(ReportFailureOf, ATaskNobodyAwaitsEndsWithOneLineWhenItThrows) {
    struct Case {
        const char* name;
        std::function<void()> body;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"returns", [] {}, {}},
        {"throws a std::exception",
         [] { throw std::runtime_error("the device vanished"); },
         {"[Capture] restart: the device vanished"}},
        {"throws something else", [] { throw 7; }, {"[Capture] restart: an exception of unknown type"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> errLines;
        setOutputCaptureForTesting([&](OutputStream stream, std::string_view line) {
            if (stream == OutputStream::err) errLines.emplace_back(line);
        });
        asio::io_context io;
        auto task = [&c]() -> asio::awaitable<void> {
            c.body();
            co_return;
        };
        asio::co_spawn(io, task, reportFailureOf("Capture", "restart"));
        io.run();
        setOutputCaptureForTesting(nullptr);
        EXPECT_EQ(errLines, c.lines);
    }
}

TEST(AsyncStream, DeliversItemsFromManyThreadsThenEnds) {
    auto stream = AsyncStream<int>::create();
    constexpr int perThread = 1000;
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back([stream, t] {
            for (int i = 0; i < perThread; ++i)
                stream->yield(t * perThread + i);
        });
    }
    std::thread closer([&] {
        for (auto& p : producers)
            p.join();
        stream->finish();
    });
    asio::io_context io;
    auto consume = [stream]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> seen;
        while (auto item = co_await stream->next())
            seen.push_back(*item);
        co_return seen;
    };
    auto seen = runBlocking(io, consume());
    closer.join();
    ASSERT_EQ(seen.size(), size_t(4 * perThread));
    // Each producer's items keep their order.
    std::vector<int> last(4, -1);
    for (int v : seen) {
        int t = v / perThread;
        EXPECT_GT(v, last[t]);
        last[t] = v;
    }
}

TEST(AsyncStream, EndsWithAnErrorAfterBufferedItems) {
    auto stream = AsyncStream<int>::create();
    stream->yield(1);
    stream->yield(2);
    stream->finish(std::make_exception_ptr(std::runtime_error("device lost")));
    stream->yield(3); // after the end: dropped
    asio::io_context io;
    auto consume = [stream]() -> asio::awaitable<std::string> {
        std::string log;
        try {
            while (auto item = co_await stream->next())
                log += std::to_string(*item);
        } catch (const std::runtime_error& error) {
            log += std::string(" error:") + error.what();
        }
        co_return log;
    };
    EXPECT_EQ(runBlocking(io, consume()), "12 error:device lost");
}

TEST(AsyncStream, TerminationWakesTheConsumerAndRunsTheHandlerOnce) {
    auto stream = AsyncStream<int>::create();
    std::atomic<int> terminations{0};
    stream->onTermination([&] { ++terminations; });
    asio::io_context io;
    auto consume = [stream]() -> asio::awaitable<bool> {
        auto item = co_await stream->next();
        co_return item.has_value();
    };
    auto future = asio::co_spawn(io, consume(), asio::use_future);
    std::thread io_thread([&] {
        auto guard = asio::make_work_guard(io);
        io.run_for(std::chrono::seconds(5));
    });
    while (!future.valid())
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // let the consumer start waiting
    stream->terminate();
    stream->finish();
    EXPECT_FALSE(future.get());
    io.stop();
    io_thread.join();
    EXPECT_EQ(terminations.load(), 1);
    EXPECT_TRUE(stream->isFinished());

    // A handler registered after the end runs at once.
    bool late = false;
    stream->onTermination([&] { late = true; });
    EXPECT_TRUE(late);
}

// Stamps travel with their items; an item yielded while the one handed to the waiting consumer is still
// on its way is not taken past it; an end after queued items still delivers them first.
TEST(AsyncStream, StampedItemsKeepTheirOrderBetweenNextAndTryNext) {
    auto stream = AsyncStream<int>::create();
    asio::io_context io;
    std::vector<std::pair<int, double>> taken;
    auto consume = [stream, &taken]() -> asio::awaitable<void> {
        while (auto arrival = co_await stream->nextArrival())
            taken.emplace_back(arrival->item, arrival->at);
    };
    asio::co_spawn(io, consume(), asio::detached);
    io.poll(); // waiting now

    stream->yield(1, 1.5); // handed to the waiting consumer, which has not run yet
    stream->yield(2, 2.5);
    EXPECT_FALSE(stream->tryNext()) << "an item overtook the one on its way to the consumer";
    io.poll();
    ASSERT_EQ(taken, (std::vector<std::pair<int, double>>{{1, 1.5}, {2, 2.5}}));

    stream->yield(3); // unstamped
    const auto queued = stream->tryNext();
    EXPECT_FALSE(queued) << "the consumer waits again, so the item went to it";
    stream->yield(4, 4.0);
    stream->yield(5, 5.0);
    stream->finish();
    io.poll();
    EXPECT_EQ(taken, (std::vector<std::pair<int, double>>{{1, 1.5}, {2, 2.5}, {3, 0.0}, {4, 4.0}, {5, 5.0}}));
    EXPECT_TRUE(io.stopped()) << "the consumer did not see the end";
    EXPECT_FALSE(stream->tryNext()) << "tryNext never takes the end";
}

// A capture ring on a queue the test runs; blocks and drops as the strand saw them.
struct RingRig {
    asio::io_context queue;
    Strand strand = makeStrand(queue.get_executor());
    std::vector<std::vector<float>> blocks;
    std::vector<double> stamps;
    std::vector<double> arrivals;
    size_t droppedFrames = 0;
    std::shared_ptr<CaptureRing> ring;

    explicit RingRig(size_t capacity, std::shared_ptr<RingWakeUps> wakeUps = nullptr, int side = 0) {
        ring = CaptureRing::create(
            strand, capacity,
            [this](std::vector<float>&& samples, double, double timestamp, double arrival) {
                blocks.push_back(std::move(samples));
                stamps.push_back(timestamp);
                arrivals.push_back(arrival);
            },
            [this](size_t frames) { droppedFrames += frames; }, std::move(wakeUps), side);
        ring->start();
    }
    bool push(float first, size_t frames, double at = 0) {
        return ring->push(frames, 16000, at, at + 100, [first](size_t i) { return first + float(i); });
    }
};

TEST(CaptureRing, BlocksComeOutWholeAndInOrderAcrossTheWrap) {
    RingRig rig(10);
    float next = 0;
    for (size_t round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const size_t a = 1 + round % 4, b = 6 - a; // two blocks per round, 6 frames: the ring wraps often
        ASSERT_TRUE(rig.push(next, a, double(round)));
        ASSERT_TRUE(rig.push(next + float(a), b, double(round) + 0.5));
        drainUntilIdle(rig.queue);
        ASSERT_EQ(rig.blocks.size(), 2 * (round + 1));
        std::vector<float> expected(6);
        for (size_t i = 0; i < 6; ++i)
            expected[i] = next + float(i);
        std::vector<float> got = rig.blocks[2 * round];
        EXPECT_EQ(got.size(), a);
        got.insert(got.end(), rig.blocks[2 * round + 1].begin(), rig.blocks[2 * round + 1].end());
        EXPECT_EQ(got, expected);
        EXPECT_EQ(rig.stamps[2 * round + 1], double(round) + 0.5);
        EXPECT_EQ(rig.arrivals[2 * round + 1], double(round) + 100.5);
        next += 6;
    }
    EXPECT_EQ(rig.droppedFrames, 0u);
}

TEST(CaptureRing, AFullRingDropsAndCountsInsteadOfWaiting) {
    RingRig rig(8);
    EXPECT_TRUE(rig.push(1, 5));
    EXPECT_FALSE(rig.push(100, 5)); // no room: dropped, not blocked on
    EXPECT_TRUE(rig.push(6, 3));    // exactly what is left
    drainUntilIdle(rig.queue);
    EXPECT_EQ(rig.droppedFrames, 5u);
    ASSERT_EQ(rig.blocks.size(), 2u);
    EXPECT_EQ(rig.blocks[1], (std::vector<float>{6, 7, 8}));
    EXPECT_TRUE(rig.push(9, 8)); // drained: all of it is free again
    rig.ring->finish();          // hands on what is left without a wake-up
    ASSERT_EQ(rig.blocks.size(), 3u);
    EXPECT_EQ(rig.blocks[2].front(), 9.0f);
}

TEST(CaptureRing, AnotherThreadsBlocksAllReachTheStrandInOrder) {
    RingRig rig(64);
    const size_t total = 20000;
    std::thread producer([&] {
        size_t sent = 0;
        while (sent < total) {
            const size_t frames = std::min<size_t>(1 + sent % 7, total - sent);
            if (rig.push(float(sent), frames)) {
                sent += frames;
            } else {
                std::this_thread::yield(); // the test's producer retries; a real callback would not
            }
        }
    });
    auto received = [&] {
        size_t n = 0;
        for (const auto& block : rig.blocks)
            n += block.size();
        return n;
    };
    const bool all = runUntil(rig.queue, [&] { return received() == total; });
    producer.join();
    ASSERT_TRUE(all) << received() << " of " << total;
    float expected = 0;
    for (const auto& block : rig.blocks)
        for (float x : block)
            ASSERT_EQ(x, expected++);
}

// Two rings that share their wake-ups: a block that need not go at once stays in its ring until the other
// side has one too, its own ring holds two, or the consumer flushes; once the other ring has finished,
// nothing waits for it.
TEST(CaptureRing, PairedRingsWakeTogether) {
    auto wakeUps = RingWakeUps::pair();
    wakeUps->setAtOnce(0, false);
    wakeUps->setAtOnce(1, false);
    RingRig mic(64, wakeUps, 0);
    asio::io_context& queue = mic.queue;
    // The other side on the same queue, as the session's two captures are.
    std::vector<size_t> systemBlocks;
    auto system = CaptureRing::create(
        makeStrand(queue.get_executor()), 64,
        [&](std::vector<float>&& samples, double, double, double) { systemBlocks.push_back(samples.size()); },
        nullptr, wakeUps, 1);
    system->start();
    auto pushSystem = [&](size_t frames) {
        return system->push(frames, 16000, 0, 0, [](size_t) { return 0.0f; });
    };

    ASSERT_TRUE(mic.push(0, 4));
    drainUntilIdle(queue);
    EXPECT_TRUE(mic.blocks.empty()) << "a block that need not go at once woke its strand";
    ASSERT_TRUE(pushSystem(3));
    drainUntilIdle(queue);
    EXPECT_EQ(mic.blocks.size(), 1u) << "the pair complete: both sides wake";
    EXPECT_EQ(systemBlocks.size(), 1u);

    ASSERT_TRUE(mic.push(4, 4));
    drainUntilIdle(queue);
    EXPECT_EQ(mic.blocks.size(), 1u);
    ASSERT_TRUE(mic.push(8, 4));
    drainUntilIdle(queue);
    EXPECT_EQ(mic.blocks.size(), 3u) << "two blocks in one ring wake it";

    ASSERT_TRUE(pushSystem(3));
    drainUntilIdle(queue);
    EXPECT_EQ(systemBlocks.size(), 1u);
    wakeUps->flush();
    drainUntilIdle(queue);
    EXPECT_EQ(systemBlocks.size(), 2u) << "the consumer's flush left a block behind";

    wakeUps->setAtOnce(1, true);
    ASSERT_TRUE(pushSystem(3));
    drainUntilIdle(queue);
    EXPECT_EQ(systemBlocks.size(), 3u) << "a side wanted at once did not wake";

    system->finish();
    ASSERT_TRUE(mic.push(12, 4));
    drainUntilIdle(queue);
    EXPECT_EQ(mic.blocks.size(), 4u) << "a block waited for a side that has finished";
    std::vector<float> all;
    for (const auto& block : mic.blocks)
        all.insert(all.end(), block.begin(), block.end());
    for (size_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(all[i], float(i));
}

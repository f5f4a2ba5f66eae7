#include "Concurrency.h"

#include "Output.h"

#include <optional>
#include <pthread.h>
#include <thread>
#include <typeinfo>

namespace vopra {

asio::thread_pool& sharedPool() {
    // Never destroyed, only joined (finishPools): handlers it drops at exit may hold components whose
    // destruction needs the pool. One thread: the audio path's work is a few per cent of a core, and a
    // second thread only adds a hand-off (the thread that saw a capture's wake-up in epoll woke the other
    // to run it); blocking calls go to blockingPool.
    static auto* pool = new asio::thread_pool(1);
    return *pool;
}

namespace {
thread_local bool isAudioThread = false;
} // namespace

asio::thread_pool& audioPool() {
    static auto* pool = [] {
        auto* made = new asio::thread_pool(1);
        asio::post(*made, [] {
            isAudioThread = true;
            pthread_setname_np(pthread_self(), "vopra-audio");
        });
        return made;
    }();
    return *pool;
}

bool onAudioThread() {
    return isAudioThread;
}

asio::thread_pool& blockingPool() {
    // Enough threads that a frozen sound server holding both captures' restarts, and a hung application
    // holding the desktop tree, still leave one for the next command's blocking call.
    static auto* pool = new asio::thread_pool(4);
    return *pool;
}

void finishPools() {
    blockingPool().join();
    audioPool().stop();
    audioPool().join();
    sharedPool().stop();
    sharedPool().join();
}

namespace {

// What a failure says, where it is a standard exception.
std::optional<std::string> whatOf(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

void reportDetachedFailure(std::exception_ptr failure) {
    const auto what = whatOf(failure);
    printErr(what ? "[Concurrency] background task failed: " + *what
                  : "[Concurrency] background task failed");
}

void reportTaskFailure(const char* component, const char* task, std::exception_ptr failure) {
    const auto what = whatOf(failure);
    printErr(std::string("[") + component + "] " + task + ": " +
             what.value_or("an exception of unknown type"));
}

Strand makeStrand() {
    return asio::make_strand(Executor(sharedPool().get_executor()));
}

Strand makeStrand(const Executor& executor) {
    // This Asio's target<T>() casts without checking the type.
    if (executor && executor.target_type() == typeid(Strand)) return *executor.target<Strand>();
    return asio::make_strand(executor);
}

} // namespace vopra

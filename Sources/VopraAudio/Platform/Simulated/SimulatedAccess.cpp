/*
 * Answers access questions from a script that a test can replace at any time, under one mutex that
 * also guards the request counts.
 */
#include "Platform/Simulated/SimulatedAccess.h"

namespace vopra {

void SimulatedAccess::setScript(Script script) {
    std::lock_guard guard(mutex);
    current = script;
}

int SimulatedAccess::requests(CaptureKind kind) const {
    std::lock_guard guard(mutex);
    const auto found = requestCounts.find(kind);
    return found == requestCounts.end() ? 0 : found->second;
}

AccessState SimulatedAccess::answer(CaptureKind kind) const {
    // Every kind other than the microphone gets the system audio answer.
    return kind == CaptureKind::microphone ? current.microphone : current.systemAudio;
}

asio::awaitable<AccessState> SimulatedAccess::state(CaptureKind kind) {
    std::lock_guard guard(mutex);
    co_return answer(kind);
}

asio::awaitable<AccessState> SimulatedAccess::request(CaptureKind kind) {
    // The body never suspends, so the lock is not held across a co_await.
    std::lock_guard guard(mutex);
    ++requestCounts[kind];
    co_return answer(kind);
}

} // namespace vopra

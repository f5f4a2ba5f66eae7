#pragma once
// Scripted access for unit tests: what each kind of capture device answers; counts the requests.

#include "Platform/Access.h"

#include <map>
#include <mutex>

namespace vopra {

class SimulatedAccess final : public Access {
public:
    struct Script {
        AccessState microphone = AccessState::allowed;
        AccessState systemAudio = AccessState::allowed;
    };

    void setScript(Script script);
    // Requests of that kind so far.
    int requests(CaptureKind kind) const;

    asio::awaitable<AccessState> state(CaptureKind kind) override;
    asio::awaitable<AccessState> request(CaptureKind kind) override;

private:
    AccessState answer(CaptureKind kind) const; // call with `mutex` held

    mutable std::mutex mutex;
    Script current;
    std::map<CaptureKind, int> requestCounts;
};

} // namespace vopra

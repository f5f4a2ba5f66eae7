#pragma once
// The access backend: whether this process may record from each kind of capture device (the devices
// themselves are the device directory's sources).
//
// Threading: any thread. `state` and `request` may take as long as the provider needs to find out (about
// 2 s at most without a user) and do not block the caller's executor meanwhile.

#include "Concurrency.h"

#include <memory>

namespace vopra {

enum class CaptureKind { microphone, systemAudio };

enum class AccessState {
    allowed,  // recording is allowed
    refused,  // the server, or the policy in front of it, refuses recording
    unknown,  // a server answers, but whether recording is allowed cannot be told
    noServer, // no sound server answers
};

class Access {
public:
    virtual ~Access() = default;

    // Whether recording from `kind` is allowed, without asking anyone.
    virtual asio::awaitable<AccessState> state(CaptureKind kind) = 0;
    // The same once asked, where the platform can ask; a sound server cannot, so by default it answers as
    // `state` does.
    virtual asio::awaitable<AccessState> request(CaptureKind kind) { co_return co_await state(kind); }
};

// Access where no sound server is.
class NoAccess final : public Access {
public:
    asio::awaitable<AccessState> state(CaptureKind) override { co_return AccessState::noServer; }
};

} // namespace vopra

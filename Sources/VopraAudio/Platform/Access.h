#pragma once
// The access backend: whether this process may record from each kind of capture device, and the capture
// devices themselves, read from the device directory.
//
// Threading: any thread. `state` and `request` may take as long as the provider needs to find out (about
// 2 s at most without a user) and do not block the caller's executor meanwhile; `devices` answers from
// the directory's memory.

#include "Concurrency.h"
#include "Platform/DeviceDirectory.h"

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
    // The device directory's latest snapshot, whose sources that are not monitors are the capture devices;
    // null without a server.
    virtual std::shared_ptr<const DeviceSnapshot> devices() = 0;
};

// Access where no sound server is.
class NoAccess final : public Access {
public:
    asio::awaitable<AccessState> state(CaptureKind) override { co_return AccessState::noServer; }
    std::shared_ptr<const DeviceSnapshot> devices() override { return nullptr; }
};

} // namespace vopra

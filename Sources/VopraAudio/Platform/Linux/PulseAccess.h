#pragma once
// Access over the sound server, all in this one place:
// - microphone: allowed when the server accepts a connection, refused when it refuses access, no server
//   when none runs; asking changes nothing, so a request gives the same answer;
// - system audio: allowed when the default sink's monitor can be recorded, refused when access is
//   refused, no server when none runs (or nothing can be recorded for another reason);
// - capture devices: the device directory's snapshot.
// Each question opens a short-lived connection of its own on the blocking pool, so the server's refusal
// is seen as such and the caller's executor is not blocked.

#include "Platform/Access.h"
#include "Platform/Linux/PulseDeviceDirectory.h"

#include <memory>

namespace vopra {

class PulseAccess final : public Access {
public:
    explicit PulseAccess(std::shared_ptr<PulseDeviceDirectory> directory);

    asio::awaitable<AccessState> state(CaptureKind kind) override;
    std::shared_ptr<const DeviceSnapshot> devices() override;

private:
    std::shared_ptr<PulseDeviceDirectory> directory;
};

} // namespace vopra

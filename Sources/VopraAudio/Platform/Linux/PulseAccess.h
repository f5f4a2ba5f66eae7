#pragma once
// Access over the sound server, all in this one place:
// - microphone: a short record stream from the default source. Allowed once it has recorded for a
//   moment; refused when the server refuses access (to the connection or to the stream) or ends the
//   stream, as a sandbox policy in front of the server does; unknown when it neither records nor ends
//   in time, or cannot be made for another reason; no server when none answers. Asking changes
//   nothing, so a request gives the same answer;
// - system audio: allowed when a record stream on the default sink's monitor can be made, refused when
//   access is refused, no server when none runs, unknown when nothing can be recorded for another reason;
// Each question opens a short-lived connection of its own on the blocking pool, so the server's refusal
// is seen as such and the caller's executor is not blocked: about 2 s at most to connect and 2 s for the
// stream.

#include "Platform/Access.h"
#include "Platform/Linux/PulseConnection.h"

#include <chrono>
#include <memory>

namespace vopra {

class PulseAccess final : public Access {
public:
    // How long the microphone's stream must live, having recorded, to count as allowed: a policy that
    // ends streams does so at once.
    static constexpr std::chrono::milliseconds recordingProof{250};

    asio::awaitable<AccessState> state(CaptureKind kind) override;
};

} // namespace vopra

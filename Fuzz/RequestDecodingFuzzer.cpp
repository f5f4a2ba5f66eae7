// Any bytes as one input line, through the steps the command loop takes: UTF-8 repair, decoding, and
// the first reply. Whatever the line, the reply must be one readable JSON line that carries the request's id.

#include "FuzzCheck.h"
#include "Protocol.h"

#include <cstdint>

using namespace vopra::cli;
using vopra::fuzz::requireReadableLine;
using vopra::fuzz::requireThat;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string line = replaceInvalidUTF8(bytes);
    requireThat(replaceInvalidUTF8(line) == line, "repaired text needs no second repair");

    auto decoded = decodeIncomingMessage(line);
    OutgoingMessage reply;
    if (auto* failure = std::get_if<DecodeFailure>(&decoded)) {
        // The dispatcher's answer to a line it cannot read or a config it refuses.
        reply = rejection(*failure);
    } else {
        const auto& message = std::get<IncomingMessage>(decoded);
        reply = {message.id, MessageType::response, toJson(message)};
    }
    auto written = requireReadableLine(encode(reply));
    requireThat(written["id"] == reply.id, "the reply carries the request's id");
    return 0;
}

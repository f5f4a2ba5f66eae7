// A request that decodes, written back by our encoder, decodes to the same request: the writer and the
// reader agree on every string and number the host can send.

#include "FuzzCheck.h"
#include "Protocol.h"

#include <cstdint>

using namespace vopra::cli;
using vopra::fuzz::requireReadableLine;
using vopra::fuzz::requireThat;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto first = decodeIncomingMessage(replaceInvalidUTF8(bytes));
    auto* message = std::get_if<IncomingMessage>(&first);
    if (!message) return 0;

    std::string text = encodeJson(toJson(*message));
    requireReadableLine(text);
    auto second = decodeIncomingMessage(text);
    auto* again = std::get_if<IncomingMessage>(&second);
    requireThat(again != nullptr, "an encoded request decodes");
    requireThat(*again == *message, "an encoded request decodes to itself");
    requireThat(encodeJson(toJson(*again)) == text, "encoding is stable");
    return 0;
}

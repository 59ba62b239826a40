// Feeds arbitrary bytes to the readers of control request and reply lines. A reader may only
// refuse with its own error; what it accepts must be written back as one line that reads back
// as the same message, so the two ends of the channel never disagree about what was sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "controlwire/ControlMessages.h"
#include "runtimerules/FrontError.h"

namespace {

using kiv::front::ControlRequest;
using kiv::front::ControlResponse;
using kiv::front::FrontError;

void checkRequest(std::string_view text)
{
    ControlRequest request;
    try {
        request = ControlRequest::fromJson(text);
    } catch (const FrontError &) {
        return;
    }
    const std::string line = request.toJson();
    if (line.find('\n') != std::string::npos) {
        std::abort();
    }
    const ControlRequest again = ControlRequest::fromJson(line);
    if (again.id != request.id || again.command != request.command || again.arguments != request.arguments) {
        std::abort();
    }
}

void checkReply(std::string_view text)
{
    ControlResponse reply;
    try {
        reply = ControlResponse::fromJson(text);
    } catch (const FrontError &) {
        return;
    }
    const std::string line = reply.toJson();
    if (line.find('\n') != std::string::npos) {
        std::abort();
    }
    const ControlResponse again = ControlResponse::fromJson(line);
    if (again.id != reply.id || again.ok != reply.ok || again.message != reply.message ||
        again.data.has_value() != reply.data.has_value() || (again.data && !(*again.data == *reply.data))) {
        std::abort();
    }
    // The pretty form the command line prints must read back as the same tree too.
    const std::string pretty = reply.toValue().prettyJson();
    const ControlResponse printed = ControlResponse::fromJson(pretty);
    if (printed.message != reply.message || printed.data.has_value() != reply.data.has_value()) {
        std::abort();
    }
    // Printed straight from the text, without the tree, it is the very same bytes.
    if (ControlResponse::fromJson(text, ControlResponse::Data::printed).prettyJson() != pretty) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    checkRequest(text);
    checkReply(text);
    return 0;
}

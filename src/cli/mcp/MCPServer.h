#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "controlwire/ControlMessages.h"

namespace kiv {

/// The MCP server of `kiv mcp`: JSON-RPC 2.0, one object per line, for coding agents. It keeps no
/// state between requests. It answers the lifecycle and its fixed lists (tools, prompts, resource
/// templates) itself, so a client can connect while the app is closed, and every other request
/// with control requests to the running app; it never starts or runs anything itself.
class MCPServer
{
public:
    /// Sends one request to the running app and returns its reply, a failed one too. Throws with
    /// the sentence the agent is shown when the app cannot be reached.
    using Sender = std::function<front::ControlResponse(const front::ControlRequest &)>;

    struct Context
    {
        Sender send;
        /// The folder and home folder that relative and "~" paths of tool arguments start from,
        /// as they do for the same command typed in a terminal.
        std::string current;
        std::string home;
    };

    /// The most bytes of one incoming line.
    static constexpr std::size_t lineLimit = 1048576;

    explicit MCPServer(Context context);

    /// The reply line to one incoming line (without its line feed), or nothing for a
    /// notification. Every failure becomes an error reply or a tool result marked as an error.
    std::optional<std::string> respond(std::string_view line);

    /// Answers the lines read from `input` one after the other, each reply written to `output`
    /// in one line, until `input` ends. Throws FrontError when a line grows past the limit or a
    /// read or write fails.
    void serve(int input, int output);

private:
    front::ControlResponse send(const std::string &command,
                                std::map<std::string, std::string> arguments = {});
    /// The written result of the method, or a thrown refusal.
    std::string dispatch(const std::string &method, const front::ControlValue &params);
    front::ControlValue result(const std::string &method, const front::ControlValue &params);
    front::ControlValue callTool(const front::ControlValue &params);
    front::ControlValue listResources();
    front::ControlValue readResource(const front::ControlValue &params);
    front::ControlValue prompt(const front::ControlValue &params);

    Context m_context;
};

} // namespace kiv

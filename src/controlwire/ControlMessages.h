#pragma once

#include <map>
#include <optional>
#include <string>

#include "controlwire/ControlValue.h"

namespace kiv::front {

/// What a client asks of the running app: one command word ("sites.stop") and its arguments,
/// every one of them text.
struct ControlRequest
{
    std::string id;
    std::string command;
    std::map<std::string, std::string> arguments;
    /// Whether the client reads notes (ControlNote) before the reply. Written as "progress": true
    /// only when set, so an app that does not know the member ignores it, and a client that does
    /// not send it only ever gets its one reply line.
    bool wantsNotes = false;

    /// The compact one-line JSON form; "arguments" is always written, an empty map as {}.
    std::string toJson() const;
    /// Reads a request; "id", "command" and "arguments" (an object of strings) are required,
    /// "progress" is optional, other members are ignored. Throws FrontError.
    static ControlRequest fromJson(std::string_view text);
};

/// The app's answer to one request. A failed command is a reply too, with `ok` false.
struct ControlResponse
{
    std::string id;
    bool ok = false;
    std::string message;
    std::optional<ControlValue> data;
    /// The data as prettyJson() prints it, read with `Data::printed` instead of a tree in `data`.
    std::optional<std::string> printedData;

    ControlValue toValue() const;
    /// The whole reply indented, its keys sorted and every '/' written as "\/": what `--json`
    /// prints, the same text as toValue().prettyJson().
    std::string prettyJson() const;
    /// The compact one-line JSON form; "data" only when there is some.
    std::string toJson() const;
    /// What of a reply's data a reader keeps.
    enum class Data
    {
        kept,
        printed,
        checkedOnly
    };
    /// Reads a reply; "id", "ok" and "message" are required; a "data" of null reads as none.
    /// With `Data::printed` the data is kept only as its pretty text (a caller that prints the
    /// reply need not build thousands of values and then walk them), and with `Data::checkedOnly`
    /// it is checked as JSON but not kept. Throws FrontError.
    static ControlResponse fromJson(std::string_view text, Data data = Data::kept);
};

/// What the app says about a request while it still runs ("Waiting for …"), one line before the
/// reply, sent only to a client whose request has `wantsNotes`.
struct ControlNote
{
    std::string id;
    std::string message;

    /// `{"progress":MESSAGE,"id":ID}`: the member "progress" comes first, so a reader tells a
    /// note from a reply (which never starts with it) by its first bytes.
    std::string toJson() const;
    /// Whether `line` is a note rather than a reply.
    static bool isNote(std::string_view line);
    /// Reads a note; "progress" and "id" are required. Throws FrontError.
    static ControlNote fromJson(std::string_view text);
};

/// The limits of one line on the channel, in bytes of JSON without the line feed.
inline constexpr std::size_t controlRequestLimit = 65536;
inline constexpr std::size_t controlReplyLimit = 1048576;

} // namespace kiv::front

#pragma once

#include <functional>
#include <string>

#include "controlwire/ControlMessages.h"

namespace kiv::front {

/// The command line's end of the control channel: one connection per request to the running
/// app's `control.sock` in the data root.
namespace ControlClient {

/// The sentence for a client that finds no running app.
inline constexpr char appNotRunning[] =
    "Open KIV first. The command line connects to the running app so its process state stays consistent.";

/// Sends `request` and returns the app's reply, also one that reports a failure. Blocks for at
/// most 30 minutes per read or send, so a long command still gets its reply. Throws FrontError.
/// `data` says whether the reply's data is kept or only checked. With `notes`, the request asks
/// for the app's notes and each arrives there, as it comes, before the reply; without, the app
/// sends none.
ControlResponse send(const ControlRequest &request, const std::string &root,
                     ControlResponse::Data data = ControlResponse::Data::kept,
                     const std::function<void(const std::string &)> &notes = {});

} // namespace ControlClient
} // namespace kiv::front

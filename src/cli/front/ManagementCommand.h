#pragma once

#include <string>
#include <vector>

#include "controlwire/ControlMessages.h"
#include "runtimerules/ToolCommand.h"

namespace kiv::front {

/// A `kiv <group> <action>` command: parsed here, executed by the running app, its reply
/// printed. Returns the exit status; throws FrontError for anything that is not a reply.
int runManagementCommand(const std::vector<std::string> &words, const std::string &current,
                         const std::string &home, const std::string &root, const Environment &environment);

/// The failed reply `sentence` is given as under --json when no reply of the app's came: a reader
/// of JSON parses whatever comes.
ControlResponse failedReply(const std::string &identifier, const std::string &sentence);

/// Hands an address from a `site open` reply to the desktop's opener; only http and https
/// addresses are ever opened. Throws FrontError when the opener fails.
void openSiteAddress(const std::string &address, const Environment &environment);

} // namespace kiv::front

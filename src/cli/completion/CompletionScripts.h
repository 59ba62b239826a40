#pragma once

#include <string>

#include "cli/completion/CompletionTable.h"

/// The completion files of bash, zsh and fish for `kiv`, written from the table. The word after an
/// action that names a site or a service is one of the names `kiv sites` or `kiv services` lists
/// (none while the app does not run); any other later word, and any word of a runtime command
/// (`kiv php ...`), falls back to the shell's file names.
namespace kiv::front::CompletionScripts {

std::string bash(const CompletionTable &table);
std::string zsh(const CompletionTable &table);
std::string fish(const CompletionTable &table);

} // namespace kiv::front::CompletionScripts

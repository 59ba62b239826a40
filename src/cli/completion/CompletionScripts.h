#pragma once

#include <string>

#include "cli/completion/CompletionTable.h"

/// The completion files of bash, zsh and fish for `kiv`, written from the table. A word after the
/// second, and any word of a runtime command (`kiv php ...`), falls back to the shell's file names.
namespace kiv::front::CompletionScripts {

std::string bash(const CompletionTable &table);
std::string zsh(const CompletionTable &table);
std::string fish(const CompletionTable &table);

} // namespace kiv::front::CompletionScripts

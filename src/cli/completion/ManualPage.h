#pragma once

#include <string>

namespace kiv::front {

/// The manual page of `kiv`, written from the rows of its usage text, so that a command or an
/// option added to the grammar's help reaches `man kiv` with it.
namespace ManualPage {

/// The page in roff (man macros) for the usage text `usage` and the product's `version`: every
/// row under its section, every option of the rows described, the exit status, environment,
/// files and examples. Throws std::runtime_error naming a row or option the page has no place or
/// words for, and an example the grammar refuses, so a change of the grammar cannot leave the
/// page behind unnoticed.
std::string render(const std::string &usage, const std::string &version);

} // namespace ManualPage
} // namespace kiv::front

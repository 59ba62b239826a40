#pragma once

#include <string>
#include <string_view>

namespace kiv::front {

/// Text from files and folder names made safe to show on a terminal.
namespace TerminalText {

/// `text` with every control or format character (C0 and C1 controls, DEL, bidirectional
/// overrides and isolates, zero-width and other invisible format characters) replaced by a
/// space, as the version report cleans what it shows, and every byte that is not UTF-8 by
/// U+FFFD: none of them can move the cursor, change colours or reorder what the terminal shows.
/// Line feeds and tabs stay, so a report of several lines (the usage text) keeps its lines.
std::string printable(std::string_view text);

} // namespace TerminalText
} // namespace kiv::front

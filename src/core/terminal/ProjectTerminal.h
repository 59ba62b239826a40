#pragma once

#include <array>
#include <optional>

#include <QString>

namespace kiv {

/// The terminal applications a project can be opened in.
enum class ProjectTerminal
{
    terminal,
    iTerm,
    ghostty,
    warp,
};

namespace ProjectTerminals {

inline constexpr std::array<ProjectTerminal, 4> allCases{ProjectTerminal::terminal, ProjectTerminal::iTerm,
                                                         ProjectTerminal::ghostty, ProjectTerminal::warp};

/// "Terminal", "iTerm2", "Ghostty" or "Warp": the identifier and the name shown.
QString rawValue(ProjectTerminal terminal);
/// The case named exactly `text`; none for any other text.
std::optional<ProjectTerminal> fromRawValue(const QString &text);
/// The program that stands for the application on Linux: the desktop's chosen terminal
/// ("x-terminal-emulator") for Terminal, "ghostty", "warp-terminal"; none for iTerm2, which has no
/// Linux build.
std::optional<QString> program(ProjectTerminal terminal);

} // namespace ProjectTerminals
} // namespace kiv

#include "core/terminal/ProjectTerminal.h"

namespace kiv::ProjectTerminals {

QString rawValue(ProjectTerminal terminal)
{
    switch (terminal) {
    case ProjectTerminal::terminal:
        return QStringLiteral("Terminal");
    case ProjectTerminal::iTerm:
        return QStringLiteral("iTerm2");
    case ProjectTerminal::ghostty:
        return QStringLiteral("Ghostty");
    case ProjectTerminal::warp:
        return QStringLiteral("Warp");
    }
    return {};
}

std::optional<ProjectTerminal> fromRawValue(const QString &text)
{
    for (const ProjectTerminal terminal : allCases) {
        if (rawValue(terminal) == text) {
            return terminal;
        }
    }
    return std::nullopt;
}

std::optional<QString> program(ProjectTerminal terminal)
{
    switch (terminal) {
    case ProjectTerminal::terminal:
        return QStringLiteral("x-terminal-emulator");
    case ProjectTerminal::iTerm:
        return std::nullopt;
    case ProjectTerminal::ghostty:
        return QStringLiteral("ghostty");
    case ProjectTerminal::warp:
        return QStringLiteral("warp-terminal");
    }
    return std::nullopt;
}

} // namespace kiv::ProjectTerminals

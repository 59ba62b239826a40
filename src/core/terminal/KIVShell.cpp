#include "core/terminal/KIVShell.h"

namespace kiv::KIVShells {

QString rawValue(KIVShell shell)
{
    switch (shell) {
    case KIVShell::zsh:
        return QStringLiteral("zsh");
    case KIVShell::bash:
        return QStringLiteral("bash");
    case KIVShell::fish:
        return QStringLiteral("fish");
    }
    return {};
}

std::optional<KIVShell> fromRawValue(const QString &text)
{
    for (const KIVShell shell : allCases) {
        if (rawValue(shell) == text) {
            return shell;
        }
    }
    return std::nullopt;
}

QString relativeFile(KIVShell shell)
{
    switch (shell) {
    case KIVShell::zsh:
        return QStringLiteral(".zshrc");
    case KIVShell::bash:
        return QStringLiteral(".bashrc");
    case KIVShell::fish:
        return QStringLiteral(".config/fish/conf.d/kiv.fish");
    }
    return {};
}

} // namespace kiv::KIVShells

#include "core/terminal/KIVShell.h"

#include <pwd.h>
#include <unistd.h>

#include <QFileInfo>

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

std::optional<KIVShell> fromProgram(const QString &path)
{
    return fromRawValue(QFileInfo(path).fileName());
}

KIVShell loginShell()
{
    // The account's entry first: SHELL may have been set by whatever started the app.
    if (const passwd *account = getpwuid(getuid()); account && account->pw_shell) {
        if (const std::optional<KIVShell> shell = fromProgram(QString::fromLocal8Bit(account->pw_shell))) {
            return *shell;
        }
    }
    return fromProgram(qEnvironmentVariable("SHELL")).value_or(KIVShell::zsh);
}

} // namespace kiv::KIVShells

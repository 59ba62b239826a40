// The text of the PATH block for each shell, and the folders it puts first or drops.
#include <QDir>

#include "core/foundation/KIVIdentity.h"
#include "core/terminal/ShellQuote.h"
#include "core/terminal/TerminalIntegration.h"
#include "core/terminal/TerminalStartupFiles.h"

namespace kiv {

namespace {

QString standardised(const QString &path)
{
    return QDir::cleanPath(path);
}

QString ownFolder(const QString &home)
{
    return standardised(home + QLatin1Char('/') + KIVIdentity::dataDirectory);
}

QString siblingFolder(const QString &home)
{
    return standardised(home + QLatin1Char('/') + KIVIdentity::legacyDataDirectory);
}

/// The folder whose `shims` and `bin` the block puts first: the command alias when the data root
/// is the sibling's folder.
QString commandRoot(const QString &root, const QString &home, const EnvironmentMap &environment)
{
    if (KIVIdentity::hasCustomHome(environment)) {
        return standardised(root);
    }
    return standardised(root) == siblingFolder(home) ? ownFolder(home) : standardised(root);
}

/// Single quotes for zsh and bash; fish also needs its backslashes doubled.
QString quote(KIVShell shell, const QString &path)
{
    if (shell == KIVShell::fish) {
        QString text = path;
        text.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
        text.replace(QLatin1Char('\''), QStringLiteral("\\'"));
        return QLatin1Char('\'') + text + QLatin1Char('\'');
    }
    return shellQuoted(path);
}

QString body(KIVShell shell, const QString &stale, const QString &shims, const QString &bin)
{
    switch (shell) {
    case KIVShell::zsh:
        return QStringLiteral("() {\n"
                              "  local -a _kiv_path\n"
                              "  local _kiv_entry\n"
                              "  for _kiv_entry in \"${path[@]}\"; do\n"
                              "    case \"$_kiv_entry\" in\n"
                              "      (%1) ;;\n"
                              "      (*) _kiv_path+=(\"$_kiv_entry\") ;;\n"
                              "    esac\n"
                              "  done\n"
                              "  path=(%2 %3 \"${_kiv_path[@]}\")\n"
                              "  export PATH\n"
                              "}")
            .arg(stale, shims, bin);
    case KIVShell::bash:
        return QStringLiteral(
                   "IFS= read -r -d '' PATH < <(\n"
                   "  IFS=: read -r -d '' -a _kiv_entries < <(printf '%s\\0' \"$PATH:__KIV_PATH_END__\")\n"
                   "  _kiv_path=(%2 %3)\n"
                   "  for ((_kiv_index=0; _kiv_index<${#_kiv_entries[@]}-1; _kiv_index++)); do\n"
                   "    _kiv_entry=\"${_kiv_entries[_kiv_index]}\"\n"
                   "    case \"$_kiv_entry\" in\n"
                   "      (%1) ;;\n"
                   "      (*) _kiv_path+=(\"$_kiv_entry\") ;;\n"
                   "    esac\n"
                   "  done\n"
                   "  IFS=:; printf '%s\\0' \"${_kiv_path[*]}\"\n"
                   ")\n"
                   "export PATH")
            .arg(stale, shims, bin);
    case KIVShell::fish:
        return QStringLiteral("begin\n"
                              "  set -l _kiv_path\n"
                              "  for _kiv_entry in $PATH\n"
                              "    if not contains -- \"$_kiv_entry\" %1\n"
                              "      set -a _kiv_path \"$_kiv_entry\"\n"
                              "    end\n"
                              "  end\n"
                              "  set -gx PATH %2 %3 $_kiv_path\n"
                              "end")
            .arg(stale, shims, bin);
    }
    return {};
}

} // namespace

QStringList TerminalStartupFiles::commandRoots(const QString &root, const QString &home,
                                               const EnvironmentMap &environment)
{
    const QString data = standardised(root);
    if (KIVIdentity::hasCustomHome(environment)) {
        return {data};
    }
    if (data == ownFolder(home) || data == siblingFolder(home)) {
        return {siblingFolder(home), ownFolder(home)};
    }
    QStringList roots{data};
    const QString command = commandRoot(root, home, environment);
    if (command != data) {
        roots << command;
    }
    return roots;
}

QString TerminalStartupFiles::previousBlock(KIVShell shell, const QString &folder)
{
    const QString shims = folder + QStringLiteral("/shims");
    const QString bin = folder + QStringLiteral("/bin");
    const QString line = shell == KIVShell::fish
                             ? QStringLiteral("fish_add_path --prepend --path ") + shellQuoted(shims) +
                                   QLatin1Char(' ') + shellQuoted(bin)
                             : QStringLiteral("export PATH=") + shellQuoted(shims + QLatin1Char(':') + bin) +
                                   QStringLiteral(":\"$PATH\"");
    return TerminalIntegration::beginMarker + QLatin1Char('\n') + line + QLatin1Char('\n') +
           TerminalIntegration::endMarker + QLatin1Char('\n');
}

QString TerminalIntegration::block(KIVShell shell, const QString &root, const QString &home,
                                   const EnvironmentMap &environment)
{
    const QString command = commandRoot(root, home, environment);
    QStringList stale;
    for (const QString &folder : TerminalStartupFiles::commandRoots(root, home, environment)) {
        stale << quote(shell, folder + QStringLiteral("/shims"))
              << quote(shell, folder + QStringLiteral("/bin"));
    }
    const QString separator = shell == KIVShell::fish ? QStringLiteral(" ") : QStringLiteral("|");
    return beginMarker + QLatin1Char('\n') +
           body(shell, stale.join(separator), quote(shell, command + QStringLiteral("/shims")),
                quote(shell, command + QStringLiteral("/bin"))) +
           QLatin1Char('\n') + endMarker + QLatin1Char('\n');
}

} // namespace kiv

#pragma once

#include <array>
#include <optional>

#include <QString>

namespace kiv {

/// The shells whose start-up file the terminal integration edits, in the order every loop over
/// them runs.
enum class KIVShell
{
    zsh,
    bash,
    fish,
};

namespace KIVShells {

inline constexpr std::array<KIVShell, 3> allCases{KIVShell::zsh, KIVShell::bash, KIVShell::fish};

/// "zsh", "bash" or "fish": the identifier and the title.
QString rawValue(KIVShell shell);
std::optional<KIVShell> fromRawValue(const QString &rawValue);
/// The start-up file relative to the home folder: ".zshrc", ".bashrc" (graphical terminals start
/// bash as a non-login shell, which reads only that file) and ".config/fish/conf.d/kiv.fish".
QString relativeFile(KIVShell shell);
/// The shell a program path names by its file name ("/usr/bin/bash": bash), or none.
std::optional<KIVShell> fromProgram(const QString &path);
/// The user's login shell (the account's entry, else SHELL) when it is one of these, else zsh.
KIVShell loginShell();

} // namespace KIVShells
} // namespace kiv

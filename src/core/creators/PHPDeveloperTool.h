#pragma once

#include <array>
#include <optional>

#include <QByteArray>
#include <QString>

namespace kiv {

class DataRoot;

/// The Composer-installed command-line tools KIV keeps for creating projects, each a Composer
/// project of its own under `<root>/tools/developer/<identifier>`.
enum class PHPDeveloperTool
{
    laravel,
    cpx,
};

namespace PHPDeveloperTools {

inline constexpr std::array<PHPDeveloperTool, 2> allCases{PHPDeveloperTool::laravel, PHPDeveloperTool::cpx};

/// "laravel" or "cpx": the folder name and the program's name in "vendor/bin".
QString identifier(PHPDeveloperTool tool);
/// "Laravel Installer" or "CPX".
QString title(PHPDeveloperTool tool);
/// The Composer package the tool is installed from: "laravel/installer" or "cpx/cpx".
QString packageName(PHPDeveloperTool tool);
/// `<root>/tools/developer/<identifier>`.
QString directory(PHPDeveloperTool tool, const DataRoot &root);
/// The tool's program: its folder + "vendor/bin/" + its identifier.
QString executable(PHPDeveloperTool tool, const DataRoot &root);

/// The version a "composer.lock" document records for `package` (its first entry of that name
/// in "packages"), without a leading "v"; none when no entry has that name. Throws the JSON
/// reader's error when the bytes are not such a document.
std::optional<QString> version(const QByteArray &composerLock, const QString &package);

} // namespace PHPDeveloperTools
} // namespace kiv

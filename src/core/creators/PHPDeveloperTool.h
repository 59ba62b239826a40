#pragma once

#include <array>
#include <cstdint>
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

namespace PHPDeveloperToolCatalog {

/// The largest "composer.lock" of a tool that is read.
inline constexpr std::int64_t largestLockFile = 4'194'304;

inline constexpr std::array<PHPDeveloperTool, 2> allCases{PHPDeveloperTool::laravel, PHPDeveloperTool::cpx};

/// "laravel" or "cpx": the folder name and the program's name in "vendor/bin".
QString identifier(PHPDeveloperTool tool);
/// The tool whose identifier is exactly `identifier`, case-sensitive.
std::optional<PHPDeveloperTool> fromIdentifier(const QString &identifier);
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

/// The version of the tool installed under `root`: none when its "composer.lock" or its program
/// is missing, or the lock does not list its package. Throws KIVError for a lock that is no
/// regular file or over 4 MiB, and the JSON reader's error.
std::optional<QString> installedVersion(PHPDeveloperTool tool, const DataRoot &root);

} // namespace PHPDeveloperToolCatalog
} // namespace kiv

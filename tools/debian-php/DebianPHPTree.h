#pragma once

#include <map>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace kiv::devtools {

/// The tree of a KIV PHP package made of Debian's PHP 8.2 as installed on this machine: Debian's
/// command-line PHP as "bin/php", its PHP-FPM as "bin/php-fpm", every module of Debian's build
/// (PHPReleaseCompatibility's Debian module table) as "modules/<name>.so", Debian's copyright
/// notices of PHP and of the PECL modules under "licenses/", and the Debian build's profile. The
/// package's version is the version Debian's PHP reports. Used by the developer origin and by the
/// tests that install a real PHP.
namespace DebianPHPTree {

inline const QString phpProgram = QStringLiteral("/usr/bin/php8.2");
inline const QString fpmProgram = QStringLiteral("/usr/sbin/php-fpm8.2");

struct File
{
    QByteArray content;
    int mode = 0644;
};
/// Relative path to file.
using Tree = std::map<QString, File>;

/// The version Debian's PHP reports, such as "8.2.37". Throws std::runtime_error with a sentence
/// when PHP or PHP-FPM is missing or they disagree.
QString version();

/// Module name to the module file Debian installed, for every module of Debian's build.
std::map<QString, QString> moduleFiles();

/// The whole tree. Throws std::runtime_error naming the first missing file (and the package to
/// install for it).
Tree tree();

/// Modules of Debian's build left out of a tree made of what is installed, and why.
struct LeftOut
{
    QStringList modules; ///< ascending
    /// Why, and how to add them: "php8.2-redis is not installed; install it with: sudo apt install
    /// php8.2-redis."
    QString reason;
};

struct InstalledTree
{
    Tree tree;
    std::vector<LeftOut> leftOut; ///< one for each reason
    /// The installed Debian packages the tree is made of, each with its version as dpkg records it.
    std::map<QString, QString> debianVersions;
};

/// The tree of what this machine has: a module Debian ships in a package of its own is left out
/// when dpkg does not record that package as installed (unless the unpacked copy of
/// fetch-php-modules.sh has it) or its file is missing, and so is a module that needs one left out
/// (the Redis module needs igbinary); the tree's profile names them. PHP itself and its common
/// package are needed as for tree().
InstalledTree installedTree();

} // namespace DebianPHPTree
} // namespace kiv::devtools

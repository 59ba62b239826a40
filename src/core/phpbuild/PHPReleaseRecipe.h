#pragma once

#include <functional>
#include <map>
#include <vector>

#include <QString>
#include <QStringList>

#include "core/phpbuild/ManagedPHPDependencyBuilder.h"

namespace kiv {

/// What one release build compiles: its PECL sources, its debugger module, its static libraries
/// and configure arguments, and what the finished build must show. Every archive is pinned.
struct PHPReleaseRecipe
{
    /// One PECL extension source merged into the PHP tree as `ext/<name>`.
    struct PECLSource
    {
        QString name;
        QString version;
        QString sha256;
        QString url;
        QString topDirectory;
        /// The row applies from this PHP version on (digit runs compared as numbers); empty: to
        /// every version.
        QString fromVersion;
    };

    /// The debugger module, compiled with one compiler call against the PHP tree's headers.
    struct Debugger
    {
        QString version;
        QString sha256;
        QString url;
        QString topDirectory; ///< the module's tree inside the unpacked archive
        QStringList sources;  ///< relative to that tree, in compile order
        QStringList defines;  ///< the macros of its fixed `config.h`
    };

    std::vector<PECLSource> peclSources;
    Debugger xdebug;
    std::vector<ManagedPHPDependencyBuilder::LibraryRecipe> libraries;
    /// Files a reused prepared prefix must hold, relative to it.
    QStringList requiredPreparedFiles;
    /// The configure arguments for (version, library prefix, installation prefix).
    std::function<QStringList(const QString &, const QString &, const QString &)> configureArguments;
    /// Shared modules configure builds into the tree's `modules/`, besides the debugger.
    QStringList sharedModules;
    /// Built-in modules the finished PHP must list (lower case).
    QStringList builtInModules;
    /// Whether the PECL sources need the parity patches of the full extension set.
    bool parityPatches = false;
    /// Whether the prefix also gets the parity libraries (libintl, unixODBC, OpenLDAP, the IMAP
    /// c-client and ImageMagick) after `libraries`.
    bool parityLibraries = false;
    /// Whether the finished PHP must pass the native checks of the additional built-in
    /// extensions (ExtensionParity), in the build and again in the release's verification.
    bool parityCheck = false;
    /// Additional built-in modules that no reachable source can build for this recipe: the
    /// parity check neither requires them nor pins their versions.
    QStringList unbuildableBuiltInModules;

    /// Module name to the version it must report, for a build of `version`.
    std::map<QString, QString> moduleVersions(const QString &version) const;

    /// The PECL rows a build of `version` merges, in table order: those whose `fromVersion` the
    /// version reaches, without the extensions the version's compatibility profile lacks.
    std::vector<PECLSource> peclSourcesFor(const QString &version) const;

    /// The PECL extension sources Debian 12 carries, pinned to the upstream archives of its
    /// source packages: APCu, redis, igbinary, msgpack, Imagick and the MongoDB driver (with its
    /// bundled C driver). Debian has no source of the zstd, lz4 and SQL Server extensions, nor of
    /// the PECL IMAP extension later PHP lines need, so the table has no rows for them.
    static std::vector<PECLSource> debianPECLSources();

    /// The release this machine can build from Debian's source packages: PHP CLI and PHP-FPM
    /// with the bundled zlib extension against a static zlib, the PECL extension APCu built in,
    /// sodium as a shared module against a static libsodium, and Xdebug as a loadable module.
    /// Pins are Debian's upstream archives.
    static PHPReleaseRecipe debianSources();

    /// The full release this machine can build from Debian's source packages: every library and
    /// extension whose source Debian 12 carries, PHP's intl and sodium as shared modules, and
    /// Xdebug.
    static PHPReleaseRecipe debianFull();
};

} // namespace kiv

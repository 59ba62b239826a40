#include "core/phpbuild/PHPSourcePatches.h"

#include <set>
#include <utility>
#include <vector>

#include <QFile>
#include <QFileInfo>

#include "core/foundation/KIVError.h"
#include "core/foundation/SystemError.h"
#include "core/packages/php/PHPReleaseCompatibility.h"
#include "core/php/PHPConfiguration.h"

namespace kiv::PHPSourcePatches {

namespace {

const QString copyrightLine = QStringLiteral("Copyright (c) The PHP Group\\n%s");
const QString copyrightWithProvider =
    QStringLiteral("Copyright (c) The PHP Group\\nBuilt by \" PHP_BUILD_PROVIDER \"\\n%s");
const QString packageVersionPlaceholder = QStringLiteral("@PACKAGE_VERSION@");
const QString standardLibrary = QStringLiteral("PHP_ADD_LIBRARY(stdc++,");
// The C++ runtime the system compiler links by default. The extensions name it by hand, and on
// Linux that is libstdc++, so the declaration is proved but keeps its library.
const QString systemCxxLibrary = QStringLiteral("PHP_ADD_LIBRARY(stdc++,");
const QString imapTestLibraries = QStringLiteral("TST_LIBS=\"$DLIBS $IMAP_SHARED_LIBADD\"");
const QString imapTestLibrariesWithZlib = QStringLiteral("TST_LIBS=\"$DLIBS $IMAP_SHARED_LIBADD -lz\"");

QString readText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throwSystemError(QFileInfo::exists(path) ? EACCES : ENOENT, path);
    }
    return QString::fromUtf8(file.readAll());
}

void writeText(const QString &path, const QString &text)
{
    PHPConfiguration::writePrivate(text.toUtf8(), path);
}

} // namespace

void patchLegacyBuildProvider(const QString &version, const QString &source)
{
    if (!version.startsWith(QLatin1String("8.2.")) && !version.startsWith(QLatin1String("8.3."))) {
        return;
    }
    const std::pair<QString, qsizetype> banners[] = {
        {QStringLiteral("sapi/cli/php_cli.c"), 1},
        {QStringLiteral("sapi/fpm/fpm/fpm_main.c"), 2},
    };
    std::vector<std::pair<QString, QString>> patched;
    for (const auto &[relative, expected] : banners) {
        const QString path = source + QLatin1Char('/') + relative;
        QString text = readText(path);
        if (text.count(copyrightLine) != expected || text.contains(copyrightWithProvider)) {
            throw KIVError(QStringLiteral("PHP's %1 version banner changed. Review the KIV build-provider "
                                          "patch before releasing this version.")
                               .arg(relative));
        }
        text.replace(copyrightLine, copyrightWithProvider);
        patched.emplace_back(path, std::move(text));
    }
    for (const auto &[path, text] : patched) {
        writeText(path, text);
    }
}

void patchParityExtensions(const QString &source, const QString &version, const QString &imagickVersion)
{
    const std::set<QString> unavailable = PHPReleaseCompatibility::unavailableBuiltInModules(version);
    const auto isAvailable = [&unavailable](const QString &module) { return !unavailable.contains(module); };

    if (isAvailable(QStringLiteral("imagick"))) {
        const QString path = source + QStringLiteral("/ext/imagick/php_imagick.h");
        QString text = readText(path);
        if (text.count(packageVersionPlaceholder) != 1 || imagickVersion.isEmpty()) {
            throw KIVError(QStringLiteral(
                "Review Imagick's package version declaration before releasing this source version."));
        }
        text.replace(packageVersionPlaceholder, imagickVersion);
        writeText(path, text);
    }
    for (const QString &name : {QStringLiteral("sqlsrv"), QStringLiteral("pdo_sqlsrv")}) {
        if (!isAvailable(name)) {
            continue;
        }
        const QString path = source + QStringLiteral("/ext/") + name + QStringLiteral("/config.m4");
        QString text = readText(path);
        if (text.count(standardLibrary) != 1) {
            throw KIVError(
                QStringLiteral("Review %1's C++ runtime configuration before releasing this source "
                               "version.")
                    .arg(name));
        }
        text.replace(standardLibrary, systemCxxLibrary);
        writeText(path, text);
    }
    if (isAvailable(QStringLiteral("imap"))) {
        const QString path = source + QStringLiteral("/ext/imap/config.m4");
        QString text = readText(path);
        text.replace(imapTestLibraries, imapTestLibrariesWithZlib);
        writeText(path, text);
    }
}

} // namespace kiv::PHPSourcePatches

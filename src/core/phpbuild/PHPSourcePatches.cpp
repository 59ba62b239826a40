#include "core/phpbuild/PHPSourcePatches.h"

#include <set>
#include <utility>
#include <vector>

#include <algorithm>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "core/foundation/KIVError.h"
#include "core/foundation/SystemError.h"
#include "core/packages/php/PHPReleaseCompatibility.h"
#include "core/php/PHPConfiguration.h"
#include "core/phpbuild/ReleaseVersionRule.h"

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

const PHPReleaseRecipe::PECLSource *findRow(const std::vector<PHPReleaseRecipe::PECLSource> &rows,
                                            const QString &name)
{
    const auto found =
        std::find_if(rows.begin(), rows.end(), [&name](const auto &row) { return row.name == name; });
    return found != rows.end() ? &*found : nullptr;
}

/// The versions the header's `PHP_IMAGICK_VERSION` definitions declare.
QStringList declaredImagickVersions(const QString &header)
{
    static const QRegularExpression definition(
        QStringLiteral("^[ \\t]*#[ \\t]*define[ \\t]+PHP_IMAGICK_VERSION[ \\t]+\"([^\"\\n]*)\""),
        QRegularExpression::MultilineOption);
    QStringList versions;
    for (auto matches = definition.globalMatch(header); matches.hasNext();) {
        versions << matches.next().captured(1);
    }
    return versions;
}

/// The repository's header declares "@PACKAGE_VERSION@", which PECL's packaging replaces; a
/// release archive (Debian's is one) already declares its version. Either form passes when it
/// ends up declaring exactly the row's version.
void patchImagickVersion(const QString &source, const PHPReleaseRecipe::PECLSource *row)
{
    const QString path = source + QStringLiteral("/ext/imagick/php_imagick.h");
    QString text = readText(path);
    const qsizetype placeholders = text.count(packageVersionPlaceholder);
    const bool declaresRowVersion =
        row && placeholders == 0 && declaredImagickVersions(text) == QStringList{row->version};
    if (!row || (placeholders != 1 && !declaresRowVersion)) {
        throw KIVError(QStringLiteral(
            "Review Imagick's package version declaration before releasing this source version."));
    }
    if (placeholders == 1) {
        text.replace(packageVersionPlaceholder, row->version);
        writeText(path, text);
    }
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

void patchIMAPToolkitLogin(const QString &source)
{
    static const QString signature =
        QStringLiteral("PHP_IMAP_EXPORT void mm_login(NETMBX *mb, char *user, char *pwd, long trial)");
    static const QString copy = QStringLiteral("\tstrlcpy (pwd, IMAPG(imap_password), MAILTMPLEN);");
    const QString path = source + QStringLiteral("/ext/imap/php_imap.c");
    QString text = readText(path);
    if (text.count(signature) != 1 || text.count(copy) != 1) {
        throw KIVError(
            QStringLiteral("Review PHP's IMAP login callback before releasing this source version."));
    }
    text.replace(
        signature,
        QStringLiteral("PHP_IMAP_EXPORT void mm_login(NETMBX *mb, char *user, char **pwd, long trial)"));
    text.replace(copy, QStringLiteral("\t*pwd = cpystr(IMAPG(imap_password));"));
    writeText(path, text);
}

void patchParityExtensions(const QString &source, const QString &version,
                           const std::vector<PHPReleaseRecipe::PECLSource> &merged)
{
    const std::set<QString> unavailable = PHPReleaseCompatibility::unavailableBuiltInModules(version);
    const auto isAvailable = [&unavailable](const QString &module) { return !unavailable.contains(module); };

    if (isAvailable(QStringLiteral("imagick"))) {
        patchImagickVersion(source, findRow(merged, QStringLiteral("imagick")));
    }
    for (const QString &name : {QStringLiteral("sqlsrv"), QStringLiteral("pdo_sqlsrv")}) {
        if (!isAvailable(name) || !findRow(merged, name)) {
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
    // Below 8.4 IMAP is PHP's own extension; from then on it is a PECL source.
    const bool hasImap = ReleaseVersionRule::compareNumerically(version, QStringLiteral("8.4")) < 0 ||
                         findRow(merged, QStringLiteral("imap"));
    if (isAvailable(QStringLiteral("imap")) && hasImap) {
        const QString path = source + QStringLiteral("/ext/imap/config.m4");
        QString text = readText(path);
        text.replace(imapTestLibraries, imapTestLibrariesWithZlib);
        writeText(path, text);
    }
}

} // namespace kiv::PHPSourcePatches

#include "core/phpbuild/PostgreSQLLibraryRecipe.h"

#include <cerrno>

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include "core/foundation/SystemError.h"
#include "core/php/PHPConfiguration.h"
#include "core/phpbuild/StaticLibraryRecipes.h"

namespace kiv::PostgreSQLLibraryRecipe {

namespace {

using ManagedPHPDependencyBuilder::LibraryRecipe;
using ManagedPHPDependencyBuilder::Step;
using ManagedPHPDependencyBuilder::StepContext;

const QString postgresMake = QStringLiteral("/usr/bin/make");

/// Copies `from` to `to`, never over an existing file: a header already there belongs to another
/// install.
void copyNewFile(const QString &from, const QString &to)
{
    if (QFileInfo::exists(to) || QFileInfo(to).isSymLink()) {
        throwSystemError(EEXIST, to);
    }
    if (!QFile::copy(from, to)) {
        throwSystemError(QFileInfo::exists(from) ? EIO : ENOENT, from);
    }
}

/// libpq's objects are built against the position-independent variants of the support libraries,
/// yet its pkg-config file names the plain ones, which a static link then mixes in. Only names
/// followed by a space are rewritten: one at the very end of a line stays as it is.
void linkPositionIndependentSupportLibraries(const QString &path)
{
    const QByteArray bytes = PHPConfiguration::boundedData(path);
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(bytes);
    if (utf8.hasError()) {
        throwSystemError(EILSEQ, path);
    }
    text.replace(QStringLiteral("-lpgcommon "), QStringLiteral("-lpgcommon_shlib "));
    text.replace(QStringLiteral("-lpgport "), QStringLiteral("-lpgport_shlib "));
    PHPConfiguration::writePrivate(text.toUtf8(), path);
}

} // namespace

LibraryRecipe libpq()
{
    return {
        .package = {.name = QStringLiteral("postgres"),
                    .url = StaticLibraryRecipes::debianPool(
                        QStringLiteral("p/postgresql-15/postgresql-15_15.18.orig.tar.bz2")),
                    .digest =
                        QStringLiteral("11df0df97fe3ea4ba9a791faaf39cee1d2fe571e78885b5b55d8517d27c323b4"),
                    .topDirectory = QStringLiteral("postgresql-15.18"),
                    .maximumBytes = 40'000'000},
        .displayName = QStringLiteral("PostgreSQL"),
        .licenseFiles = {QStringLiteral("COPYRIGHT")},
        .steps =
            [](const StepContext &context) {
                const QString &prefix = context.prefix;
                const QString build = context.directory + QStringLiteral("/build-postgres");
                // OpenSSL and zlib are found in the prefix through CPPFLAGS and LDFLAGS.
                const QStringList configure{
                    QStringLiteral("--prefix=") + prefix, QStringLiteral("--without-readline"),
                    QStringLiteral("--without-icu"),      QStringLiteral("--with-ssl=openssl"),
                    QStringLiteral("--without-ldap"),     QStringLiteral("--without-gssapi"),
                    QStringLiteral("--without-lz4"),      QStringLiteral("--without-zstd"),
                };
                // Position-independent like every library of the prefix: configure records CFLAGS
                // for the makes after it, so only its step needs them.
                std::vector<Step> steps{
                    {context.source + QStringLiteral("/configure"), configure, build,
                     StaticLibraryRecipes::positionIndependent()},
                    // Only the static libpq and its pkg-config file; SHLIB_LINK names what it links.
                    {postgresMake,
                     {QStringLiteral("-C"), QStringLiteral("src/interfaces/libpq"), QStringLiteral("-j"),
                      context.jobs, QStringLiteral("libpq.a"), QStringLiteral("install-lib-static"),
                      QStringLiteral("install-lib-pc"), QStringLiteral("SHLIB_LINK=-lssl -lcrypto -lz -lm")},
                     build,
                     {}},
                };
                // The support libraries (both variants), the configuration headers and pg_config;
                // the programs among them link the prefix's static zlib.
                const QString linkFlags = QStringLiteral("LDFLAGS=-L") + prefix + QStringLiteral("/lib -lz");
                for (const char *folder : {"src/common", "src/port", "src/include", "src/bin/pg_config"}) {
                    const QString name = QString::fromLatin1(folder);
                    steps.push_back(
                        {postgresMake,
                         {QStringLiteral("-C"), name, linkFlags, QStringLiteral("-j"), context.jobs},
                         build,
                         {}});
                    steps.push_back({postgresMake,
                                     {QStringLiteral("-C"), name, linkFlags, QStringLiteral("install")},
                                     build,
                                     {}});
                }
                const QString headers = context.source + QStringLiteral("/src/interfaces/libpq/");
                steps.push_back({.fileWork = [headers, prefix] {
                    for (const char *header : {"libpq-fe.h", "libpq-events.h"}) {
                        const QString name = QString::fromLatin1(header);
                        copyNewFile(headers + name, prefix + QStringLiteral("/include/") + name);
                    }
                }});
                const QString pkgConfig = prefix + QStringLiteral("/lib/pkgconfig/libpq.pc");
                steps.push_back(
                    {.fileWork = [pkgConfig] { linkPositionIndependentSupportLibraries(pkgConfig); }});
                return steps;
            },
    };
}

} // namespace kiv::PostgreSQLLibraryRecipe

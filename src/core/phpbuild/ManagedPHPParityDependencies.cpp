#include "core/phpbuild/ManagedPHPParityDependencies.h"

#include <QFileInfo>
#include <QUrl>

#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/SystemError.h"
#include "core/phpbuild/StaticLibraryRecipes.h"

namespace kiv::ManagedPHPParityDependencies {

namespace {

using ManagedPHPDependencyBuilder::Package;

/// `path` (absolute) below the system root `sdk`, without doubling the separator for "/".
QString underRoot(const QString &sdk, const QString &path)
{
    QString root = sdk;
    while (root.endsWith(QLatin1Char('/'))) {
        root.chop(1);
    }
    return root + path;
}

/// The folder of the system's own headers for this machine's multiarch triplet, where Debian's
/// libffi keeps `ffi.h`.
QString multiarchIncludes(const QString &sdk)
{
    return underRoot(sdk, QStringLiteral("/usr/include/") + StaticLibraryRecipes::multiarchTriplet());
}

} // namespace

const std::vector<Package> &sources()
{
    static const std::vector<Package> packages{
        {.name = QStringLiteral("gettext"),
         .url = StaticLibraryRecipes::debianPool(QStringLiteral("g/gettext/gettext_0.21.orig.tar.xz")),
         .digest = QStringLiteral("d20fcbb537e02dcf1383197ba05bd0734ef7bf5db06bdb241eb69b7d16b73192"),
         .topDirectory = QStringLiteral("gettext-0.21"),
         .maximumBytes = 15'000'000},
        {.name = QStringLiteral("imagemagick"),
         .url = StaticLibraryRecipes::debianPool(
             QStringLiteral("i/imagemagick/imagemagick_6.9.11.60+dfsg.orig.tar.xz")),
         .digest = QStringLiteral("472fb516df842ee9c819ed80099c188463b9e961303511c36ae24d0eaa8959c4"),
         .topDirectory = QStringLiteral("ImageMagick-6.9.11-60"),
         .maximumBytes = 15'000'000},
        {.name = QStringLiteral("ldap"),
         .url = StaticLibraryRecipes::debianPool(QStringLiteral("o/openldap/openldap_2.5.13+dfsg.orig.tar.xz")),
         .digest = QStringLiteral("1d95c400a3eae6730246614ef16883de3dbd1b14b01a1ebe3a9aa1ccad2c13ec"),
         .topDirectory = QStringLiteral("openldap-2.5.13"),
         .maximumBytes = 10'000'000},
        // The IMAP toolkit's own source package is not on the archive these builds reach; the
        // alpine mail client's source carries the maintained line of the same toolkit.
        {.name = QStringLiteral("imap"),
         .url = StaticLibraryRecipes::debianPool(QStringLiteral("a/alpine/alpine_2.26+dfsg.orig.tar.xz")),
         .digest = QStringLiteral("01fb78bd03e469bccd799db7c2b414e2bb816dbadd2d66170ae0e8be60415aa3"),
         .topDirectory = QStringLiteral("alpine-2.26/imap"),
         .maximumBytes = 8'000'000},
        {.name = QStringLiteral("unixodbc"),
         .url = StaticLibraryRecipes::debianPool(QStringLiteral("u/unixodbc/unixodbc_2.3.11.orig.tar.gz")),
         .digest = QStringLiteral("8f625f72c6bfdbb0e5fb59e66eb8d7df0a84435178e33bf40cd2be7e76f677e0"),
         .topDirectory = QStringLiteral("unixODBC-2.3.11"),
         .maximumBytes = 4'000'000},
    };
    return packages;
}

void preserveSourceArchive(const Package &package, const QString &archive, const QString &prefix)
{
    if (package.name != QLatin1String("gettext") && package.name != QLatin1String("unixodbc")) {
        return;
    }
    const QString folder = KIVPaths::ensureDirectory(prefix + QStringLiteral("/source-licenses/sources"));
    const QString target = folder + QLatin1Char('/') + QUrl(package.url).fileName();
    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink()) {
        return;
    }
    if (!QFile::copy(archive, target)) {
        throwSystemError(QFileInfo::exists(archive) ? EIO : ENOENT, archive);
    }
}

EnvironmentMap systemEnvironment(const QString &sdk)
{
    const QString libxml = QStringLiteral("-I") + underRoot(sdk, QStringLiteral("/usr/include/libxml2"));
    return {
        {QStringLiteral("FFI_CFLAGS"), QStringLiteral("-I") + multiarchIncludes(sdk)},
        {QStringLiteral("FFI_LIBS"), QStringLiteral("-lffi")},
        {QStringLiteral("EDIT_CFLAGS"), QStringLiteral("-I") + underRoot(sdk, QStringLiteral("/usr/include"))},
        {QStringLiteral("EDIT_LIBS"), QStringLiteral("-ledit")},
        {QStringLiteral("XSL_CFLAGS"), libxml},
        {QStringLiteral("XSL_LIBS"), QStringLiteral("-lxslt -lxml2")},
        {QStringLiteral("EXSLT_CFLAGS"), libxml},
        {QStringLiteral("EXSLT_LIBS"), QStringLiteral("-lexslt -lxslt -lxml2")},
    };
}

QCoro::Task<> prepare(std::map<QString, QString> sources, QString prefix, QString directory,
                      EnvironmentMap environment, BuildProgress progress, CancellationToken cancel)
{
    Q_UNUSED(sources);
    Q_UNUSED(prefix);
    Q_UNUSED(directory);
    Q_UNUSED(environment);
    Q_UNUSED(progress);
    cancel.throwIfCancelled();
    throw KIVError(QStringLiteral("The parity libraries of the PHP release build have no recipes yet."));
    co_return;
}

} // namespace kiv::ManagedPHPParityDependencies

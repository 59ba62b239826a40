#include "core/phpbuild/ManagedPHPParityDependencies.h"

#include <utility>

#include <QFileInfo>
#include <QUrl>

#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/phpbuild/CompilerEnvironment.h"
#include "core/phpbuild/ParityLibraryRecipes.h"
#include "core/phpbuild/ParityStepRunner.h"
#include "core/phpbuild/StaticLibraryRecipes.h"

namespace kiv::ManagedPHPParityDependencies {

namespace {

using ManagedPHPDependencyBuilder::Package;

/// The folder of the system's own headers for this machine's multiarch triplet, where Debian's
/// libffi keeps `ffi.h`.
QString multiarchIncludes(const QString &sdk)
{
    return CompilerEnvironment::belowSystemRoot(sdk, QStringLiteral("/usr/include/") +
                                                         StaticLibraryRecipes::multiarchTriplet());
}

struct LicenceFiles
{
    const char *package;
    std::vector<const char *> files; ///< relative to the package's top folder
};

/// The licences each archive carries. libltdl's, which unixODBC's archive lacks, is copied when
/// autoreconf has put libltdl into the tree.
const std::vector<LicenceFiles> &licenceTable()
{
    static const std::vector<LicenceFiles> table{
        {"gettext", {"gettext-runtime/intl/COPYING.LIB"}},
        {"imagemagick", {"LICENSE", "NOTICE"}},
        {"ldap", {"LICENSE", "COPYRIGHT"}},
        {"imap", {"LICENSE", "NOTICE"}},
        {"unixodbc", {"COPYING"}},
    };
    return table;
}

void copyLicences(const std::map<QString, QString> &sources, const QString &prefix)
{
    for (const LicenceFiles &row : licenceTable()) {
        const QString package = QString::fromLatin1(row.package);
        const QString folder =
            KIVPaths::ensureDirectory(prefix + QStringLiteral("/source-licenses/") + package);
        for (const char *file : row.files) {
            const QString path = sources.at(package) + QLatin1Char('/') + QString::fromLatin1(file);
            ParityLibraryRecipes::copyUnlessPresent(path,
                                                    folder + QLatin1Char('/') + QFileInfo(path).fileName());
        }
    }
}

/// Refuses what no preparation of the dependency builder hands over, before anything is made.
void checkInputs(const std::map<QString, QString> &sources, const EnvironmentMap &environment)
{
    for (const Package &package : ManagedPHPParityDependencies::sources()) {
        if (!sources.contains(package.name)) {
            throw KIVError(QStringLiteral("The PHP library preparation has no unpacked source of ") +
                           package.name + QStringLiteral("."));
        }
    }
    const auto root = environment.find(QStringLiteral("SDKROOT"));
    if (root == environment.end() || root->second.isEmpty()) {
        throw KIVError(QStringLiteral("The PHP library preparation has no system root (SDKROOT) in its build "
                                      "environment."));
    }
}

struct Recipe
{
    const char *displayName;
    QCoro::Task<> (*build)(ParityStepRunner *, ParityLibraryRecipes::Context, CancellationToken);
};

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
         .url =
             StaticLibraryRecipes::debianPool(QStringLiteral("o/openldap/openldap_2.5.13+dfsg.orig.tar.xz")),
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
    ParityLibraryRecipes::copyUnlessPresent(archive, target);
}

EnvironmentMap systemEnvironment(const QString &sdk)
{
    const QString libxml = QStringLiteral("-I") +
                           CompilerEnvironment::belowSystemRoot(sdk, QStringLiteral("/usr/include/libxml2"));
    return {
        {QStringLiteral("FFI_CFLAGS"), QStringLiteral("-I") + multiarchIncludes(sdk)},
        {QStringLiteral("FFI_LIBS"), QStringLiteral("-lffi")},
        {QStringLiteral("EDIT_CFLAGS"),
         QStringLiteral("-I") + CompilerEnvironment::belowSystemRoot(sdk, QStringLiteral("/usr/include"))},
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
    checkInputs(sources, environment);
    ParityLibraryRecipes::Context context{.sources = std::move(sources),
                                          .prefix = std::move(prefix),
                                          .directory = directory,
                                          .jobs = ManagedPHPDependencyBuilder::jobs()};
    ParityStepRunner runner(std::move(directory), std::move(environment));
    KIVPaths::ensureDirectory(runner.logFolder());
    copyLicences(context.sources, context.prefix);

    static const Recipe recipes[] = {
        {"gettext", ParityLibraryRecipes::gettext},         {"unixODBC", ParityLibraryRecipes::unixODBC},
        {"OpenLDAP", ParityLibraryRecipes::openLDAP},       {"IMAP", ParityLibraryRecipes::imap},
        {"ImageMagick", ParityLibraryRecipes::imageMagick},
    };
    for (const Recipe &recipe : recipes) {
        progress(QStringLiteral("Building PHP library: ") + QString::fromLatin1(recipe.displayName) +
                 QStringLiteral("\u2026"));
        co_await recipe.build(&runner, context, cancel);
    }
    ParityLibraryRecipes::addLberToCurl(context.prefix);
}

} // namespace kiv::ManagedPHPParityDependencies

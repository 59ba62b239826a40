#include "core/php/PHPFPMConfiguration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <QDir>
#include <QFile>
#include <QStringList>

#include "core/foundation/AsciiText.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/SystemError.h"
#include "core/php/PHPManagedExtension.h"
#include "core/sites/Site.h"

namespace kiv::PHPFPMConfiguration {

namespace {

/// Creates the folder when missing (another process making it meanwhile is fine), then requires
/// it to be a private folder of this user, seen without following a link.
bool ensurePrivateFolder(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    struct stat status = {};
    if (lstat(encoded.constData(), &status) != 0 && mkdir(encoded.constData(), 0700) != 0 &&
        errno != EEXIST) {
        throwSystemError(EACCES, path);
    }
    // Nobody else may list or change it; a root KIV lets the accounts that run its sites pass.
    return lstat(encoded.constData(), &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == geteuid() && (status.st_mode & 066) == 0;
}

} // namespace

QString socketBase(const EnvironmentMap &environment)
{
    // A socket path has room for 107 bytes; below the base come "/<UUID>-<8>" and "/debug.sock".
    constexpr qsizetype longestBase = 107 - 46 - 11;
    const auto runtime = environment.find(QStringLiteral("XDG_RUNTIME_DIR"));
    if (runtime != environment.end() && runtime->second.startsWith(QLatin1Char('/'))) {
        const QString base = QDir::cleanPath(runtime->second) + QStringLiteral("/kiv-fpm");
        if (QFile::encodeName(base).size() <= longestBase &&
            KIVPaths::isPrivateRuntimeFolder(QDir::cleanPath(runtime->second))) {
            return base;
        }
    }
    return KIVPaths::privateTemporary() + QStringLiteral("/kiv-fpm");
}

QString workspace(const Site &site, const QUuid &generation)
{
    const QString base = socketBase(currentEnvironment());
    if (!ensurePrivateFolder(base)) {
        throw KIVError(
            QStringLiteral(
                "KIV's short PHP-FPM socket directory must be a private folder owned by your account: ") +
            base);
    }
    const QString folder = base + QLatin1Char('/') + StoredJson::uuid(site.id) + QLatin1Char('-') +
                           StoredJson::uuid(generation).left(8);
    if (!ensurePrivateFolder(folder)) {
        throw KIVError(QStringLiteral("The site's PHP-FPM socket folder is not private."));
    }
    return folder;
}

QString executable(const QString &php)
{
    const QString resolved = canonicalPath(php);
    const QString folder = parentPath(resolved);
    // Debian installs "php8.2" beside "../sbin/php-fpm8.2"; other layouts have no suffix.
    const QString name = lastPathComponent(resolved);
    const QStringView version = QStringView(name).mid(3);
    const bool versioned =
        name.startsWith(QLatin1String("php")) &&
        std::all_of(version.begin(), version.end(), [](QChar c) { return c == u'.' || isAsciiDigit(c); });
    const QString suffix = versioned ? version.toString() : QString();
    const QStringList candidates{
        parentPath(folder) + QStringLiteral("/sbin/php-fpm") + suffix,
        folder + QStringLiteral("/php-fpm") + suffix,
    };
    for (const QString &candidate : candidates) {
        if (KIVPaths::isExecutableFile(candidate) && PHPManagedExtension::isIndependent(candidate)) {
            return candidate;
        }
    }
    throw KIVError(
        QStringLiteral("The selected PHP installation does not include PHP-FPM. Install a complete PHP "
                       "runtime in Runtimes; KIV will not substitute the PHP development server."));
}

std::set<QString> workerVariables(const EnvironmentMap &sitePHPEnvironment, const EnvironmentMap &inherited)
{
    std::set<QString> names;
    for (const QString &name :
         {QStringLiteral("PATH"), QStringLiteral("HOME"), QStringLiteral("USER"), QStringLiteral("LANG"),
          QStringLiteral("LC_ALL"), QStringLiteral("TMPDIR"), QStringLiteral("TZ")}) {
        // PHP-FPM gives a worker an empty value for a variable its master lacks, and an empty
        // TZ or LANG means something else than none.
        if (inherited.contains(name)) {
            names.insert(name);
        }
    }
    for (const auto &[name, value] : sitePHPEnvironment) {
        names.insert(name);
    }
    return names;
}

QString healthPath(const Site &site)
{
    return QStringLiteral("/__kiv_health_") + site.id.toString(QUuid::WithoutBraces).toLower();
}

} // namespace kiv::PHPFPMConfiguration

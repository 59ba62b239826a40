#include "core/php/PHPFPMConfiguration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include "core/foundation/CanonicalPath.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/SystemError.h"
#include "core/php/PHPManagedExtension.h"
#include "core/sites/Site.h"

namespace kiv::PHPFPMConfiguration {

namespace {

constexpr int fewestWorkers = 2;
constexpr int mostWorkers = 32;
/// With its terminating zero this fits the smallest Unix socket address field in use (104 bytes;
/// Linux has 108), so a pool text is valid wherever it is used.
constexpr qsizetype longestSocketPath = 103;

bool isPlainPath(const QString &path)
{
    // No space, no quote, no "=" or ";": the path goes into the configuration unquoted.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9/_-]+(?:\\.[A-Za-z0-9]+)?$"));
    return pattern.match(path).hasMatch();
}

bool isVariableName(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    return pattern.match(name).hasMatch();
}

/// Creates the folder when missing (another process making it meanwhile is fine), then requires
/// it to be a private folder of this user, seen without following a link.
bool ensurePrivateFolder(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    struct stat status
    {};
    if (lstat(encoded.constData(), &status) != 0 && mkdir(encoded.constData(), 0700) != 0 &&
        errno != EEXIST) {
        throwSystemError(EACCES, path);
    }
    return lstat(encoded.constData(), &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == geteuid() && (status.st_mode & 077) == 0;
}

} // namespace

QString workspace(const Site &site, const QUuid &generation)
{
    const QString base = QStringLiteral("/tmp/kiv-fpm-%1").arg(geteuid());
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
    static const QRegularExpression versionSuffix(QStringLiteral("^php([0-9.]*)$"));
    const QRegularExpressionMatch match = versionSuffix.match(lastPathComponent(resolved));
    const QString suffix = match.hasMatch() ? match.captured(1) : QString();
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

std::set<QString> workerVariables(const EnvironmentMap &sitePHPEnvironment)
{
    std::set<QString> names{
        QStringLiteral("PATH"),   QStringLiteral("HOME"),   QStringLiteral("USER"), QStringLiteral("LANG"),
        QStringLiteral("LC_ALL"), QStringLiteral("TMPDIR"), QStringLiteral("TZ"),
    };
    for (const auto &[name, value] : sitePHPEnvironment) {
        names.insert(name);
    }
    return names;
}

QString pool(const QString &socket, const QString &pid, int workers, bool onDemand,
             const std::set<QString> &workerVariables, std::optional<int> requestTimeoutSeconds)
{
    if (workers < fewestWorkers || workers > mostWorkers || socket.toUtf8().size() > longestSocketPath) {
        throw KIVError(QStringLiteral("PHP-FPM needs 2–32 workers and a valid short Unix socket path."));
    }
    if (!isPlainPath(socket) || !isPlainPath(pid)) {
        throw KIVError(QStringLiteral("Invalid PHP-FPM runtime path."));
    }
    if (!std::all_of(workerVariables.begin(), workerVariables.end(), isVariableName)) {
        throw KIVError(QStringLiteral("Invalid PHP-FPM environment variable name."));
    }
    QStringList lines{
        QStringLiteral("[global]"),
        QStringLiteral("daemonize = no"),
        QStringLiteral("error_log = /dev/stderr"),
        QStringLiteral("log_level = notice"),
        QStringLiteral("pid = ") + pid,
        QStringLiteral("process_control_timeout = 3s"),
        QStringLiteral("[kiv]"),
        QStringLiteral("listen = ") + socket,
        QStringLiteral("listen.mode = 0600"),
    };
    if (onDemand) {
        lines << QStringLiteral("pm = ondemand") << QStringLiteral("pm.max_children = %1").arg(workers)
              << QStringLiteral("pm.process_idle_timeout = 10s");
    } else {
        lines << QStringLiteral("pm = dynamic") << QStringLiteral("pm.max_children = %1").arg(workers)
              << QStringLiteral("pm.start_servers = 2") << QStringLiteral("pm.min_spare_servers = 2")
              << QStringLiteral("pm.max_spare_servers = %1").arg(std::min(workers, 4));
    }
    // Workers of a shared site must not see KIV's whole environment (tokens, keys): they get a
    // cleared one with only the named variables, copied from the master's environment by
    // PHP-FPM itself ("$NAME"), so no value is ever written into this file.
    lines << QStringLiteral("pm.max_requests = 500") << QStringLiteral("catch_workers_output = yes")
          << QStringLiteral("decorate_workers_output = no") << QStringLiteral("clear_env = yes")
          << QStringLiteral("security.limit_extensions = .php") << QStringLiteral("chdir = /")
          << QStringLiteral("php_admin_flag[log_errors] = on")
          << QStringLiteral("php_admin_value[error_log] = /dev/stderr");
    if (requestTimeoutSeconds) {
        lines << QStringLiteral("request_terminate_timeout = %1s").arg(*requestTimeoutSeconds);
    }
    for (const QString &name : workerVariables) {
        lines << QStringLiteral("env[%1] = $%1").arg(name);
    }
    return lines.join(QLatin1Char('\n'));
}

QString healthPath(const Site &site)
{
    return QStringLiteral("/__kiv_health_") + site.id.toString(QUuid::WithoutBraces).toLower();
}

} // namespace kiv::PHPFPMConfiguration

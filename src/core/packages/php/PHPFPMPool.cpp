// The PHP-FPM configuration text that site starts and test starts share.
#include "core/packages/php/PHPFPMPool.h"

#include <algorithm>

#include <QRegularExpression>
#include <QStringList>

#include "core/foundation/KIVError.h"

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

} // namespace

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

} // namespace kiv::PHPFPMConfiguration

#pragma once

#include <optional>
#include <set>

#include <QString>

namespace kiv {

/// The one renderer of PHP-FPM configuration texts, kept on the PHP package road so that the
/// test start of a newly installed runtime or kit renders its pool exactly as a site start does,
/// with the same path checks. It belongs to PHPFPMConfiguration, which the site start uses.
namespace PHPFPMConfiguration {

/// The configuration text of a PHP-FPM that runs in the foreground, logs to standard error and
/// serves one pool "[kiv]" on the Unix socket `socket`, with `workers` workers started on demand
/// or kept ready. Workers start with a cleared environment plus `workerVariables`
/// ("env[NAME] = $NAME", so PHP-FPM copies each value from its own environment; name only
/// variables the PHP-FPM master has, or a worker gets an empty value); `requestTimeoutSeconds`,
/// when given, ends a request that runs longer. Throws KIVError "PHP-FPM needs 2–32 workers and a
/// valid short Unix socket path." (2–32 workers, socket path of at most 103 bytes), "Invalid
/// PHP-FPM runtime path." for a socket or pid path with characters other than letters, digits,
/// "/", "_" and "-" (one final ".ext" allowed), and "Invalid PHP-FPM environment variable
/// name." Touches no file.
QString pool(const QString &socket, const QString &pid, int workers, bool onDemand,
             const std::set<QString> &workerVariables = {}, std::optional<int> requestTimeoutSeconds = {});

} // namespace PHPFPMConfiguration
} // namespace kiv

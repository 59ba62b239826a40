#pragma once

#include <QString>

namespace kiv {

/// What a PHP-FPM process of KIV is started with. No state.
namespace PHPFPMConfiguration {

/// The configuration text of a PHP-FPM that runs in the foreground, logs to standard error and
/// serves one pool "[kiv]" on the Unix socket `socket`, with `workers` workers started on demand
/// or kept ready. Throws KIVError for 2–32 workers not respected, a socket path longer than 103
/// bytes, or a socket or pid path with characters other than letters, digits, "/", "_" and "-"
/// (one final ".ext" allowed). Touches no file.
QString pool(const QString &socket, const QString &pid, int workers, bool onDemand);

} // namespace PHPFPMConfiguration
} // namespace kiv

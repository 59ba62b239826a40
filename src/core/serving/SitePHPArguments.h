#pragma once

#include <QString>
#include <QStringList>

namespace kiv {

/// The extra PHP options a caller may hand a PHP site's start. They reach PHP-FPM's command line,
/// so only "-d" settings from a fixed list of harmless ones (limits, error display, time zone,
/// OPcache revalidation ...) pass: nothing that loads code, reads other files or widens access.
namespace SitePHPArguments {

/// Throws KIVError naming the first option that is not an allowed "-d name=value" pair.
void requireAllowed(const QStringList &arguments);

/// "-y <configuration> -F -O": one pool configuration, in the foreground, logging to standard
/// error; "-R" follows when KIV runs as root, since PHP-FPM otherwise refuses root workers.
QStringList poolArguments(const QString &configuration);

} // namespace SitePHPArguments
} // namespace kiv

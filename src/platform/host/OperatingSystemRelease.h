#pragma once

#include <QString>

namespace kiv::OperatingSystemRelease {

/// The name and version an os-release file states: NAME and VERSION_ID ("Debian GNU/Linux 12"),
/// else PRETTY_NAME, else NAME alone, else "Linux".
QString describe(const QString &text);

/// The running system's, from /etc/os-release or else /usr/lib/os-release (the two places the
/// format allows). Blocking: reads one small file.
QString current();

} // namespace kiv::OperatingSystemRelease

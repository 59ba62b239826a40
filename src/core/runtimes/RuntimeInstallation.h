#pragma once

#include <QString>

#include "core/runtimes/RuntimeFamily.h"

namespace kiv {

/// One installed or discovered runtime. Installations that KIV made itself carry the source
/// "KIV".
struct RuntimeInstallation
{
    RuntimeFamily family = RuntimeFamily::php;
    QString version;
    QString executablePath; ///< absolute path of "bin/php", "bin/node" or "bin/bun"
    QString source;
    bool isDefault = false;

    bool isPrerelease() const { return isPrereleaseVersion(family, version); }

    friend bool operator==(const RuntimeInstallation &, const RuntimeInstallation &) = default;
};

} // namespace kiv

#pragma once

#include <optional>

#include <QString>
#include <QStringList>

#include "core/foundation/EnvironmentMap.h"
#include "core/software/RuntimeInstallation.h"
#include "core/software/RuntimeProjectPin.h"

namespace kiv {

/// The exact program, leading arguments and whole environment one runtime tool runs with for a
/// folder.
struct RuntimeCommand
{
    QString executable;    ///< absolute, symbolic links resolved
    QStringList arguments; ///< go before the caller's own arguments
    EnvironmentMap environment;
    RuntimeInstallation installation;
    std::optional<RuntimeProjectPin> pin;
    friend bool operator==(const RuntimeCommand &, const RuntimeCommand &) = default;
};

} // namespace kiv

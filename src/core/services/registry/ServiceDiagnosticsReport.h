#pragma once

#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <QDateTime>
#include <QString>
#include <QStringList>

#include "core/software/ServiceKind.h"

namespace kiv {

/// An anonymous snapshot of the registered instances for support: kinds, versions, ports and
/// states, never names, identifiers, paths, logs, credentials or data.
struct ServiceDiagnosticsReport
{
    struct Instance
    {
        ServiceKind kind = ServiceKind::mysql;
        QString version;
        std::vector<int> ports;
        QString state; ///< "stopped", "starting", "running" or "failed"
        bool automaticallyStarts = false;
        bool executableAvailable = false;
        bool dataDirectoryPresent = false;
        bool logPresent = false;

        friend bool operator==(const Instance &, const Instance &) = default;
    };

    int schemaVersion = 1;
    QDateTime generatedAt;
    /// The operating system's version as major.minor.patch (on Linux the C library's).
    QString macOSVersion;
    QString architecture;
    std::vector<Instance> instances;
    QStringList excluded;

    /// What every report leaves out, in the order the file lists it.
    static QStringList excludedCategories();

    friend bool operator==(const ServiceDiagnosticsReport &, const ServiceDiagnosticsReport &) = default;
};

/// Keys as named above; dates as ISO 8601 in UTC with whole seconds.
void to_json(nlohmann::json &json, const ServiceDiagnosticsReport &report);
void from_json(const nlohmann::json &json, ServiceDiagnosticsReport &report);
void to_json(nlohmann::json &json, const ServiceDiagnosticsReport::Instance &instance);
void from_json(const nlohmann::json &json, ServiceDiagnosticsReport::Instance &instance);

} // namespace kiv

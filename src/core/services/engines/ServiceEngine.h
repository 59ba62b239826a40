#pragma once

#include <optional>

#include <nlohmann/json_fwd.hpp>

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/services/instances/ServiceDataSafety.h"
#include "core/software/ServiceKind.h"

namespace kiv {

/// The engine record of an instance's data (`engine.json`): which engine and release line
/// created it. A server of another engine or line never opens the data, so it is never upgraded
/// in place by whatever server happens to be installed.
namespace ServiceEngine {

struct Record
{
    ServiceKind kind = ServiceKind::mysql;
    QString version;
    QString compatibilityLine;

    friend bool operator==(const Record &, const Record &) = default;
};

void to_json(nlohmann::json &json, const Record &record);
void from_json(const nlohmann::json &json, Record &record);

inline const QString recordName = QStringLiteral("engine.json");

/// The version a server program of `kind` reports in its `--version` output; none when the
/// kind is not checked or the output holds no version.
std::optional<QString> reportedVersion(ServiceKind kind, const QString &output);

/// Lets the server at `executable` start on the data of `instanceFolder` only when it is of the
/// engine and release line the data was created with; records them for fresh data. MySQL,
/// MariaDB, PostgreSQL and MongoDB are checked; other kinds pass at once. `scan` is the look at
/// the data folder before the record is read or written. The version a program reports is asked
/// once while the program stays the same file. Throws KIVError.
QCoro::Task<> validate(ServiceKind kind, QString executable, QString instanceFolder,
                       CancellationToken cancel = {},
                       ServiceDataSafety::Scan scan = ServiceDataSafety::Scan::everything);

} // namespace ServiceEngine
} // namespace kiv

#pragma once

#include <optional>

#include <nlohmann/json_fwd.hpp>

#include <QString>
#include <QStringList>

#include "core/software/ServiceKind.h"

namespace kiv {

/// The engine an instance is bound to (`runtime.json`): the signed package it was set up with,
/// or a recorded server program that came from elsewhere.
struct ServiceRuntimeBinding
{
    std::optional<QString> packageID;
    ServiceKind kind = ServiceKind::mysql;
    QString version;
    QString compatibilityLine;
    std::optional<QString> legacyExecutable;
    std::optional<QString> legacySHA256;

    friend bool operator==(const ServiceRuntimeBinding &, const ServiceRuntimeBinding &) = default;
};

void to_json(nlohmann::json &json, const ServiceRuntimeBinding &binding);
void from_json(const nlohmann::json &json, ServiceRuntimeBinding &binding);

/// The small JSON records kept in an instance folder (`runtime.json`, `runtime-policy.json`).
namespace ServiceRuntimeRecordStore {

inline const QString bindingName = QStringLiteral("runtime.json");
inline const QString policyName = QStringLiteral("runtime-policy.json");
/// The schema version of the runtime policy this system writes.
inline constexpr int policySchemaVersion = 1;

/// The record, or none when the file does not exist. Refuses a link, a non-regular file or one
/// over 131,072 bytes; read and decoding errors pass on.
std::optional<nlohmann::json> read(const QString &name, const QString &instanceFolder);
/// Writes the record owner-only and atomically after checking the managed folders.
void write(const nlohmann::json &record, const QString &name, const QString &instanceFolder);
/// Deletes what a write cut short by the app's end left in the instance folder: the temporary
/// file `.<name>.<UUID>.tmp` of one of `names`, never opened and never followed.
void removeLeftovers(const QStringList &names, const QString &instanceFolder);

} // namespace ServiceRuntimeRecordStore
} // namespace kiv

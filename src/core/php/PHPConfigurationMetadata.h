#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include <QString>
#include <QStringList>

namespace kiv {

/// `profile.json` of a configuration profile: written once, compactly, when the profile is made
/// and never rewritten.
struct PHPConfigurationMetadata
{
    static constexpr std::int64_t currentSchemaVersion = 1;

    std::int64_t schemaVersion = currentSchemaVersion; ///< read as a whole JSON integer, never narrowed
    QString executable;                                ///< the resolved executable the profile belongs to
    QString version;                                   ///< PHP_VERSION at preparation
    std::optional<QString> sourceINI; ///< the runtime's loaded php.ini; absent when it loaded none
    QStringList sourceScans;          ///< the runtime's scanned ini files, in copy order
    QString extensionDirectory;       ///< the runtime's extension_dir

    friend bool operator==(const PHPConfigurationMetadata &, const PHPConfigurationMetadata &) = default;
};

void to_json(nlohmann::json &json, const PHPConfigurationMetadata &metadata);
/// Every key but `sourceINI` is required; unknown keys are ignored. Throws the JSON reader's errors,
/// also for a `schemaVersion` that is not a JSON integer (1.5) or does not fit 64 bits.
void from_json(const nlohmann::json &json, PHPConfigurationMetadata &metadata);

} // namespace kiv

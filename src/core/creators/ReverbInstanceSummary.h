#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <QByteArray>
#include <QString>
#include <QUuid>

namespace kiv {

class DataRoot;

/// What the version report reads of one saved Reverb server (the full record is ReverbInstance).
/// Only the members that say what runs are read here: the server's keys and secrets, which the
/// file also holds, are never decoded.
struct ReverbInstanceSummary
{
    QUuid id;
    QString name;
    std::int64_t port = 0;
    QString version;    ///< the Reverb release the server runs
    QString phpVersion; ///< JSON: "php": {"version": ...}
    std::optional<bool> autoStart;

    /// `<root>/reverb/instances.json`.
    static QString registryPath(const DataRoot &root);
    /// `<root>/reverb/hosts`: one folder per Reverb release, each with one "php-<version>" folder
    /// per PHP version holding a Composer project.
    static QString hostsDirectory(const DataRoot &root);
    /// The saved servers of a registry document, in file order. Throws the JSON reader's error or
    /// KIVError for a document of another shape.
    static std::vector<ReverbInstanceSummary> decodeList(const QByteArray &bytes);

    friend bool operator==(const ReverbInstanceSummary &, const ReverbInstanceSummary &) = default;
};

/// "id", "name", "port", "version" and "php" with its "version" are required; "autoStart" may be
/// missing.
void from_json(const nlohmann::json &json, ReverbInstanceSummary &instance);

} // namespace kiv

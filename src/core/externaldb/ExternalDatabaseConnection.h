#pragma once

#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <QByteArray>
#include <QString>
#include <QUuid>

#include "core/services/ServiceKind.h"

namespace kiv {

class DataRoot;

/// A saved connection to a database server found outside KIV, one element of the array in
/// `<root>/external-databases.json`. Only the identity of the connection is read here; the file
/// may carry more members, which are left alone.
struct ExternalDatabaseConnection
{
    QUuid id;
    QString name;
    ServiceKind kind = ServiceKind::mysql;
    int port = 0;

    /// `<root>/external-databases.json`.
    static QString registryPath(const DataRoot &root);
    /// The connections of a registry document, in file order. Throws the JSON reader's error or
    /// KIVError for a document of another shape.
    static std::vector<ExternalDatabaseConnection> decodeList(const QByteArray &bytes);

    friend bool operator==(const ExternalDatabaseConnection &, const ExternalDatabaseConnection &) = default;
};

/// "id", "name", "kind" (a service kind's raw value) and "port" are required.
void from_json(const nlohmann::json &json, ExternalDatabaseConnection &connection);

} // namespace kiv

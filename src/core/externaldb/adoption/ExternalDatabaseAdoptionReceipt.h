#pragma once

#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUuid>

namespace kiv {

class DataRoot;

/// One database that a managed service instance took over from another local tool: an element
/// of the "adoptions" array of `<root>/database-adoption.json`.
struct ExternalDatabaseAdoptionReceipt
{
    QString endpointFingerprint;
    QUuid serviceID; ///< the managed service instance that now holds the database
    QDateTime adoptedAt;

    /// `<root>/database-adoption.json`.
    static QString storePath(const DataRoot &root);
    /// The adoptions of a store document, in file order. Throws the JSON reader's error or
    /// KIVError when the document has no "adoptions" array of receipts.
    static std::vector<ExternalDatabaseAdoptionReceipt> decodeStore(const QByteArray &bytes);

    friend bool operator==(const ExternalDatabaseAdoptionReceipt &,
                           const ExternalDatabaseAdoptionReceipt &) = default;
};

/// "serviceID" upper-case, "adoptedAt" as a stored date.
void to_json(nlohmann::json &json, const ExternalDatabaseAdoptionReceipt &receipt);
/// All three members are required; "adoptedAt" is a stored date.
void from_json(const nlohmann::json &json, ExternalDatabaseAdoptionReceipt &receipt);

} // namespace kiv

#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <QDateTime>
#include <QString>
#include <QUuid>

#include "core/foundation/StoredDate.h"
#include "core/foundation/UnknownMembers.h"
#include "core/software/ServiceKind.h"

namespace kiv {

/// The most bytes of `services.json`, the list of instances (some thousands of them): its readers
/// refuse a larger one and the app refuses to write one.
inline constexpr std::int64_t largestServiceList = 4'194'304;

/// One registered service instance in the form `services.json` keeps it.
struct ServiceInstance
{
    QUuid id;
    QString name;
    ServiceKind kind = ServiceKind::mysql;
    int port = 0;
    /// Follows `port` for the two-port kinds; absent for the others.
    std::optional<int> secondaryPort;
    /// "Default", a built-in choice or a release line.
    QString version;
    bool autoStart = false;
    bool tlsEnabled = false;
    bool usesPrivateDatabaseCredentials = false;
    /// Kept exactly as `services.json` holds it.
    StoredDate createdAt;
    /// "kiv" for instances made here, "marlo" for records that predate the field.
    QString managedUsername;
    /// Members of the stored record this version does not know, written back by every save.
    UnknownMembers unknownMembers;

    /// A record whose second port is derived from `port`.
    static ServiceInstance make(QUuid id, QString name, ServiceKind kind, int port, QString version,
                                bool autoStart, bool tlsEnabled, QDateTime createdAt, QString managedUsername,
                                bool usesPrivateDatabaseCredentials);

    /// Every port the instance occupies: `port`, then `secondaryPort` when present.
    std::vector<int> ports() const;
    /// Stores `newPort`; a different port also moves the second port with it.
    void setPort(int newPort);

    friend bool operator==(const ServiceInstance &, const ServiceInstance &) = default;
};

inline const QString managedUsernameKiv = QStringLiteral("kiv");
inline const QString managedUsernameMarlo = QStringLiteral("marlo");

/// Writes every field; the key order on disk is the sorted order of the stored-JSON writer.
void to_json(nlohmann::json &json, const ServiceInstance &instance);
/// Reads the keys in a fixed order and stops at the first fault, a KIVError naming the member
/// (missing, of the wrong type, a bad UUID, port, date or identity); keeps the keys it does not
/// know in `unknownMembers`.
void from_json(const nlohmann::json &json, ServiceInstance &instance);

/// Writes the record in the stored form, its unknown members as the file held them.
void writeStored(StoredJsonWriter &writer, const ServiceInstance &instance);
/// Takes the unknown members of `instances`, decoded in order from the list `bytes`, as the text
/// holds them, so that a save writes them back byte for byte.
void keepUnknownMembersAsWritten(std::vector<ServiceInstance> &instances, const QByteArray &bytes);

} // namespace kiv

#pragma once

#include <cstdint>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUuid>

#include "core/software/RuntimeInstallation.h"

namespace kiv {

class StoredJsonWriter;

/// One Laravel Reverb WebSocket server that KIV runs on 127.0.0.1 for the user's Laravel
/// projects: an element of `<root>/reverb/instances.json` and, alone, the configuration file a
/// started server reads. `id`, `php`, `appID`, `appKey` and `appSecret` never change after
/// creation; callers change a server by editing the other fields of a copy of its stored record.
struct ReverbInstance
{
    QUuid id;
    QString name;
    std::int64_t port = 0;
    QStringList allowedOrigins;
    RuntimeInstallation php; ///< the runtime that runs the server; its version picks the host application
    QString appID;
    QString appKey;
    QString appSecret; ///< the file that holds it is always owner-only
    QString version;   ///< the Reverb release whose host application runs the server
    bool autoStart = true;

    /// The eleven `.env` lines a Laravel project uses to reach this server, joined by line feeds,
    /// without a final one. The VITE_ lines keep their `${...}` references for the project's tooling.
    QString environmentSnippet() const;

    /// The compact JSON object, keys in field order, "id" upper-case.
    QByteArray encode() const;
    /// A compact JSON array of the records, "[]" when empty.
    static QByteArray encodeList(const std::vector<ReverbInstance> &instances);
    /// Every key but "autoStart" is required with its type; a missing or null "autoStart" reads as
    /// false. Throws the JSON reader's error or KIVError for a bad UUID or runtime.
    static std::vector<ReverbInstance> decodeList(const QByteArray &bytes);

    friend bool operator==(const ReverbInstance &, const ReverbInstance &) = default;
};

} // namespace kiv

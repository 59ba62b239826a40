#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/externaldb/connections/ExternalDatabaseClient.h"
#include "core/externaldb/connections/ExternalDatabaseConnection.h"
#include "core/externaldb/connections/ExternalDatabaseProbe.h"
#include "core/foundation/CancellationToken.h"

namespace kiv {

class ExternalDatabaseRecoveryProcess;

/// An existing installation of another tool made readable for a copy, without any server opening
/// that installation's own data folder on KIV's behalf: its running server itself, or, for a
/// stopped installation, a private recovery server that runs the installation's own engine on a
/// snapshot of its data folder. The source owns that server, the snapshot and the socket folder
/// until `stop()`. Main thread only; the properties never change after creation.
class ExternalDatabaseImportSource final
{
public:
    ExternalDatabaseImportSource(const ExternalDatabaseImportSource &) = delete;
    ExternalDatabaseImportSource &operator=(const ExternalDatabaseImportSource &) = delete;
    /// A recovery server still running here (stop() was never called) is interrupted and left to
    /// end on its own; the snapshot and socket folders stay.
    ~ExternalDatabaseImportSource();

    /// Checks that the installation's data folder and own server program can be located and belong
    /// together. Throws KIVError.
    static QCoro::Task<> validateInstallation(ExternalDatabaseConnection connection,
                                              CancellationToken cancel = {});
    /// The same, and that no server has the installation's data folder open or its port taken.
    static QCoro::Task<> requireStopped(ExternalDatabaseConnection connection, CancellationToken cancel = {});
    /// Reads a running installation directly, or snapshots a stopped one and starts its private
    /// recovery server. The password is used only to sign in. Throws KIVError, the failures of the
    /// parts it calls, and CancellationError.
    static QCoro::Task<std::unique_ptr<ExternalDatabaseImportSource>>
    prepare(ExternalDatabaseConnection connection, QString password, ExternalDatabaseClient::Context context,
            CancellationToken cancel = {});
    /// Stops the recovery server and removes the socket folder and the snapshot. Never fails; a
    /// second call does nothing. The object must outlive the returned task.
    QCoro::Task<> stop();
    /// Ends the recorded servers of the snapshots under `servicesRoot` (those a killed run left, or
    /// at the app's end its own), then removes the data copies of the snapshots, unless a server
    /// no record names still has one open, and the folders of snapshots that got no recovery log.
    /// The logs stay. Only entries of the names KIV gives them are touched: real folders named by
    /// an upper-case UUID and regular files beside them, never through a link. Returns the process
    /// ids of the servers it ended. Never fails.
    static QCoro::Task<std::vector<std::int32_t>> sweepLeftoverSnapshots(QString servicesRoot);
    /// Refuses a connection carrying a snapshot digest whose installation's data folder no longer
    /// matches it. Throws KIVError or CancellationError.
    static QCoro::Task<> validateSnapshotStillCurrent(ExternalDatabaseConnection connection,
                                                      CancellationToken cancel = {});

    const ExternalDatabaseConnection &originalConnection() const { return m_originalConnection; }
    const ExternalDatabaseConnection &connection() const { return m_connection; }
    const ExternalDatabaseProbe &probe() const { return m_probe; }
    bool isRecovered() const { return m_isRecovered; }
    const std::optional<QString> &snapshot() const { return m_snapshot; }
    const std::optional<QString> &socketDirectory() const { return m_socketDirectory; }
    QString operationInfo() const;

    // The steps of `prepare`, on their own for the import's tests.

    /// The paths of a stopped installation: absolute, printable, a data folder deeper than two
    /// levels, and the kind's own server program. Throws KIVError.
    static void validateRecoveryPaths(const ExternalDatabaseRecoverySource &source, ServiceKind kind);
    /// The release the installation's engine reports must be copyable and match the data folder
    /// (PostgreSQL) or the installation's recorded version (MySQL, MariaDB). Throws KIVError.
    static void validateEngineRelease(const QString &release, const ExternalDatabaseConnection &connection,
                                      const QString &data);
    /// Copies the folder `source` to "data" inside the new folder `destination` (0700) and returns
    /// the digest of `source`, refusing when it changed during the copy. Every failure after
    /// `destination` was made removes it again.
    static QCoro::Task<QString> makeSnapshot(QString source, QString destination,
                                             CancellationToken cancel = {});

    /// Most entries a fingerprinted folder may hold.
    static constexpr std::size_t largestFingerprint = 1'000'000;
    /// Absolute path -> "device:inode:size:mtime s:mtime ns:ctime s:ctime ns" for every entry below
    /// `folder`, links not followed. Throws KIVError for a link, a special file, more than `limit`
    /// entries, or a folder that cannot be read; CancellationError when cancelled.
    static std::map<QString, QString> snapshotFingerprint(const QString &folder,
                                                          const CancellationToken &cancel,
                                                          std::size_t limit = largestFingerprint);
    /// The SHA-256 of the sorted fingerprint lines, as 64 lower-case hexadecimal digits.
    static QString snapshotDigest(const QString &folder, const CancellationToken &cancel,
                                  std::size_t limit = largestFingerprint);

private:
    ExternalDatabaseImportSource() = default;

    ExternalDatabaseConnection m_originalConnection;
    ExternalDatabaseConnection m_connection;
    ExternalDatabaseProbe m_probe;
    bool m_isRecovered = false;
    std::unique_ptr<ExternalDatabaseRecoveryProcess> m_process;
    std::optional<QString> m_snapshot;
    std::optional<QString> m_socketDirectory;
    bool m_stopped = false;
};

} // namespace kiv

#pragma once

#include <mutex>
#include <optional>

#include <QFuture>
#include <QObject>
#include <QProcess>
#include <QPromise>
#include <QString>
#include <QTimer>

#include "core/packages/transfer/NetworkSessionConfiguration.h"
#include "core/packages/trust/PackageSource.h"

namespace kiv {

class DataRoot;

/// The package host of this machine's programs (`kiv-dev-origin`) as KIV's Debian package installs
/// it, for a KIV built without release hosts, so that runtimes and service engines install from
/// Debian's programs packed and signed here, as the run command provides for a source build.
/// It is started by the first download that needs it, never at launch: packing takes seconds
/// (minutes the first time). Its signing key is made once on this machine, readable by this user
/// alone, in the data root's "package-host" folder; its certificate authority is new each run.
/// The host runs until this object goes and ends with the app, even when the app is killed; when
/// apt has changed the installed packages since it packed them, the next download starts it anew.
class LocalPackageHost final : public QObject
{
public:
    /// The host installed with the app, or empty where none is (a build tree).
    static QString installedProgram();

    /// Learns the host's origin and key (asking `program` once per data root, which answers at
    /// once) without starting it. Throws KIVError when they cannot be had.
    LocalPackageHost(QString program, const DataRoot &root);
    ~LocalPackageHost() override;
    LocalPackageHost(const LocalPackageHost &) = delete;
    LocalPackageHost &operator=(const LocalPackageHost &) = delete;

    /// Where its catalogues come from and the key they are signed with.
    const PackageSource &signedPackages() const { return m_signedPackages; }
    /// The downloads' session: it starts the host at the first of them. Lives no longer than this
    /// object's host is needed: a download after it is gone is refused.
    NetworkSessionConfiguration session();

    /// Starts the host unless it runs or is starting, and gives the session that reaches it once
    /// it serves; a failed start fails with the sentence of why, and the next call tries again.
    /// Called on any thread.
    QFuture<NetworkSessionConfiguration> ready();

private:
    void begin();
    void startHost();
    void forwardOutput();
    void checkServing();
    void failStart(const QString &reason);
    void hostEnded();

    QString m_program;
    QString m_folder;
    QString m_settingsFile;
    QString m_cacheFolder;
    PackageSource m_signedPackages;
    QProcess m_fetch;
    QProcess m_process;
    QTimer m_deadline;
    QString m_lastLine;
    std::mutex m_mutex;
    std::optional<QPromise<NetworkSessionConfiguration>> m_start; ///< while starting or serving
    QFuture<NetworkSessionConfiguration> m_started;
    bool m_serving = false;
    /// dpkg's database as the serving host packed from it (guarded by the mutex).
    QByteArray m_packedFrom;
    /// While a host that packed an earlier state of the installed packages is ended for a new one.
    bool m_restarting = false;
};

} // namespace kiv

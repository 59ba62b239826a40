#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include "core/creators/ReverbInstance.h"
#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"
#include "core/packages/transfer/NetworkSessionConfiguration.h"
#include "core/php/PHPConfigurationProfile.h"

namespace kiv {

class SiteOwnedProcess;

/// The local Laravel Reverb WebSocket servers: their saved list `<root>/reverb/instances.json`
/// (this manager is its only writer), the private host applications they run from (one per
/// Reverb release and PHP version under `<root>/reverb/hosts`), and their processes. Main thread
/// only. Every change of the list is saved first and published after; a registry that could not
/// be read at start-up is never overwritten by this manager.
class ReverbManager final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ReverbManager)
public:
    using PrepareConfiguration =
        std::function<QCoro::Task<PHPConfigurationProfile>(QString executable, CancellationToken cancel)>;

    struct Context
    {
        DataRoot root;
        /// The private configuration profile every PHP program of the manager runs with.
        PrepareConfiguration prepareConfiguration;
        /// Scheme and host of the Composer package metadata service.
        QUrl packagist = QUrl(QStringLiteral("https://repo.packagist.org"));
        std::optional<NetworkSessionConfiguration> session;
    };

    /// Loads the saved list; a file that cannot be used leaves the list empty and sets
    /// `lastError` to the reason, which then refuses every save.
    explicit ReverbManager(Context context, QObject *parent = nullptr);
    ~ReverbManager() override;

    /// The Reverb release a new server gets.
    static QString version();

    /// Throws KIVError with the sentence of the first failing check: the name, the port, the
    /// origins (bare host names, a lone "*" or a leading "*.").
    static void validate(const QString &name, std::int64_t port, const QStringList &origins);

    const DataRoot &root() const { return m_context.root; }
    const std::vector<ReverbInstance> &instances() const { return m_instances; }
    const std::set<QUuid> &runningIDs() const { return m_runningIDs; }
    bool isInstalling() const { return m_isInstalling; }
    const QString &progress() const { return m_progress; }
    const std::optional<QString> &lastError() const { return m_lastError; }

    /// `<root>/reverb/instances/<ID>/server.log`.
    QString logPath(const ReverbInstance &instance) const;
    /// `<root>/reverb/instances/<ID>/application.json`, the record a started server reads.
    QString configurationPath(const ReverbInstance &instance) const;
    /// `<root>/reverb/hosts/<version>/php-<phpVersion>`. Throws KIVError "Invalid Reverb or PHP
    /// version." unless `version` is three numbers and `phpVersion` a PHP version, so neither can
    /// walk out of the hosts folder.
    QString hostDirectory(const QString &version, const QString &phpVersion) const;

    /// Stores a changed copy of a stopped server in its place.
    void update(const ReverbInstance &instance);
    /// Sets only the automatic start of the stored server with the same id; allowed while it runs.
    void setAutoStart(bool enabled, const ReverbInstance &instance);
    /// Takes a stopped server out of the list; its folder and the host applications stay.
    void remove(const ReverbInstance &instance);

    /// Builds the host application of `version` for `php` with Composer in a staging folder and
    /// moves it into place, or, when it exists, only checks the platform requirements.
    QCoro::Task<> install(RuntimeInstallation php, QString composer, QString version,
                          CancellationToken cancel = {});

    /// Starts a server and returns when it listens on its port; returns at once when it already
    /// runs or starts. Throws KIVError, the preparer's, file or launch errors, or
    /// CancellationError when cancelled, stopped or changed meanwhile.
    QCoro::Task<> start(ReverbInstance instance, bool automatically, CancellationToken cancel = {});
    /// Stops a server at once, whatever its state, and remembers that the user stopped it.
    void stop(const ReverbInstance &instance);
    void stopAll();
    QCoro::Task<> restart(ReverbInstance instance, CancellationToken cancel = {});
    /// Starts the servers marked for automatic start, once in the life of the manager.
    QCoro::Task<> startAutomatically(CancellationToken cancel = {});

    /// The newest stable 1.x release the package metadata service lists.
    QCoro::Task<QString> latestVersion(CancellationToken cancel = {});
    /// The releases whose host application is ready for the server's PHP, newest first; always
    /// holds the server's own release.
    QStringList installedVersions(const ReverbInstance &instance) const;
    /// Installs `version` for a stopped server and switches it over; returns the stored record.
    QCoro::Task<ReverbInstance> changeVersion(QString version, ReverbInstance instance, QString composer,
                                              CancellationToken cancel = {});
    /// Installs the default release for `php`, generates the credentials and saves the new server;
    /// never starts it.
    QCoro::Task<ReverbInstance> create(QString name, std::int64_t port, QStringList allowedOrigins,
                                       RuntimeInstallation php, QString composer, bool autoStart,
                                       CancellationToken cancel = {});

Q_SIGNALS:
    /// Any of the published members changed.
    void changed();

private:
    void load();
    void requireUsableRegistry() const;
    void save(const std::vector<ReverbInstance> &instances) const;
    static void writePrivate(const QByteArray &bytes, const QString &path);
    /// A stable release of the host application's first major line ("1.x.y").
    static bool isStableFirstMajor(const QString &version);
    void writeHostFiles(const QString &folder, const QString &version) const;
    QCoro::Task<> buildHost(QString host, QString composer, PHPConfigurationProfile profile, QString version,
                            CancellationToken cancel);
    void processExited(const QUuid &id, const SiteOwnedProcess *process, const QString &name,
                       std::int32_t status);
    const ReverbInstance *stored(const QUuid &id) const;
    /// The stop revision of the server, which a stop during a start changes.
    std::optional<QUuid> stopRevision(const QUuid &id) const;
    /// The checks of a start and the server's PHP profile; throws CancellationError when the
    /// server was stopped (its stop revision no longer `revision`), changed or removed meanwhile.
    QCoro::Task<PHPConfigurationProfile> prepareStart(ReverbInstance instance, std::optional<QUuid> revision,
                                                      CancellationToken cancel);
    /// Writes the server's configuration and starts its process, which it registers.
    std::shared_ptr<SiteOwnedProcess> launch(const ReverbInstance &instance,
                                             const PHPConfigurationProfile &profile);
    QCoro::Task<> waitUntilListening(ReverbInstance instance, std::shared_ptr<SiteOwnedProcess> process,
                                     CancellationToken cancel);
    /// Forgets a failed start and the process it registered.
    void abandonStart(const QUuid &id, const std::shared_ptr<SiteOwnedProcess> &process);
    bool isBusy(const QUuid &id) const;

    void setInstances(std::vector<ReverbInstance> instances);
    void setRunning(const QUuid &id, bool running);
    void setInstalling(bool installing, const QString &progress);
    void setLastError(std::optional<QString> error);

    Context m_context;
    std::vector<ReverbInstance> m_instances;
    std::set<QUuid> m_runningIDs;
    bool m_isInstalling = false;
    QString m_progress;
    std::optional<QString> m_lastError;

    std::map<QUuid, std::shared_ptr<SiteOwnedProcess>> m_processes;
    std::set<QUuid> m_starting;
    std::map<QUuid, QUuid> m_stopRevisions;
    std::set<QUuid> m_manuallyStopped;
    bool m_didStartAutomatically = false;
    std::optional<QString> m_configurationError;
};

} // namespace kiv

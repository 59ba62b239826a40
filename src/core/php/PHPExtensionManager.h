#pragma once

#include <map>
#include <optional>
#include <set>
#include <vector>

#include <QObject>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/packages/php/ManagedPHPInstaller.h"
#include "core/packages/transfer/NetworkSessionConfiguration.h"
#include "core/packages/trust/PackageSources.h"
#include "core/php/PHPConfigurationProfile.h"
#include "core/php/PHPExtensionInfo.h"
#include "core/php/PHPManagedExtension.h"
#include "core/software/RuntimeInstallation.h"

namespace kiv {

/// Lists, enables, disables, imports, removes and installs the extensions of one PHP runtime's
/// configuration profile. Lives on the main thread. One operation runs per manager and per
/// profile across every manager of the process; a second one is refused, never queued. Every
/// change to a profile's extension files is proven by running PHP with the profile and undone
/// when PHP does not show it.
class PHPExtensionManager final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PHPExtensionManager)

public:
    /// Where the Redis extension's source archive comes from and the digest it must have.
    struct RedisSource
    {
        QUrl url;       ///< https; the final URL after redirects must keep its scheme and host
        QString sha256; ///< 64 lower-case hexadecimal digits; empty refuses every build
        std::optional<NetworkSessionConfiguration> session; ///< none: a fresh default session

        /// The source archive of `redisVersion` at the origin of `sources`, with its pinned digest.
        static RedisSource from(const PackageSources &sources);
    };

    static inline const QString redisVersion = QStringLiteral("6.3.0");

    explicit PHPExtensionManager(DataRoot root, ManagedPHPInstaller::Sources kitSources = {},
                                 RedisSource redisSource = {}, QObject *parent = nullptr);
    ~PHPExtensionManager() override;

    const std::vector<PHPExtensionInfo> &extensions() const { return m_extensions; }
    bool isBusy() const { return m_isBusy; }
    /// The progress text of the operation in progress, empty when idle.
    const QString &operation() const { return m_operation; }
    const DataRoot &root() const { return m_root; }

    /// Rebuilds `extensions()` from what PHP loads with the runtime's profile, the profile's
    /// records and remembered versions. Runs beside operations; a failure leaves the list as it was.
    QCoro::Task<> refresh(RuntimeInstallation runtime, CancellationToken cancel = {});

    /// Turns the managed record `extensionID` on or off, proven by a PHP run; the ini file is put
    /// back when PHP does not show the change. Rebuilds the list.
    QCoro::Task<> setEnabled(bool enabled, QString extensionID, RuntimeInstallation runtime,
                             CancellationToken cancel = {});

    /// Copies the module file into the profile's module cache (by content digest), proves it loads,
    /// and records it disabled. With `replacingExisting` a record of the same name whose module lies
    /// in this profile's cache is replaced. Rebuilds the list and returns the new entry.
    QCoro::Task<PHPExtensionInfo> importExtension(QString moduleFile, RuntimeInstallation runtime,
                                                  bool replacingExisting = false,
                                                  CancellationToken cancel = {});

    /// Takes an imported extension out of the profile again; its cached module file stays.
    QCoro::Task<> remove(QString extensionID, RuntimeInstallation runtime, CancellationToken cancel = {});

    /// Installs "intl" or "sodium" from the managed runtime's verified extension kit and enables it.
    QCoro::Task<> install(QString name, RuntimeInstallation runtime, CancellationToken cancel = {});

    /// Installs the default kit extensions a managed runtime neither records nor loads yet.
    /// Does nothing for runtimes KIV does not manage.
    QCoro::Task<> enableBundledDefaults(RuntimeInstallation runtime, CancellationToken cancel = {});

    /// Builds the Redis extension from its pinned source archive with the runtime's own
    /// development tools, imports it and enables it. Leaves no build folder behind.
    QCoro::Task<> installRedis(RuntimeInstallation runtime, CancellationToken cancel = {});

    // The pieces the operations share; public for the extension carry-over and for tests.

    /// Lower-cased module name to version, as PHP reports them with `environment` (and no ini
    /// file at all when `noConfiguration`). Any error output fails the probe.
    static QCoro::Task<std::map<QString, QString>> modules(RuntimeInstallation runtime,
                                                           EnvironmentMap environment, bool noConfiguration,
                                                           CancellationToken cancel);
    static std::vector<PHPManagedExtension> records(const PHPConfigurationProfile &profile);
    static std::map<QString, QString> versions(const PHPConfigurationProfile &profile);
    /// Writes both files; a failure puts the profile folder back as it was.
    static void save(const std::vector<PHPManagedExtension> &records,
                     const std::map<QString, QString> &versions, const PHPConfigurationProfile &profile);
    /// True for a module file in the profile's module cache: `modules/<64 hex>/<name>.so`, no link.
    static bool owns(const QString &modulePath, const PHPConfigurationProfile &profile);
    /// The ids of the records that are the profile's copies of the runtime kit's default modules.
    /// Never fails: whatever cannot be read counts as absent.
    std::set<QString> bundledDefaultIDs(const RuntimeInstallation &runtime,
                                        const PHPConfigurationProfile &profile,
                                        const std::vector<PHPManagedExtension> &records) const;
    /// The name PHP lists a module under: lower case, "opcache" as "zend opcache".
    static QString moduleKey(const QString &name);

    /// The build job count for `processors` active processors: at most 4.
    static int buildJobCount(int processors);
    /// True when a tar listing line names an absolute path or climbs with "..".
    static bool isUnsafeArchivePath(QStringView line);

Q_SIGNALS:
    /// `extensions()`, `isBusy()` or `operation()` changed.
    void changed();

private:
    /// PHP code printing every loaded module with its version as one JSON object.
    static const QString loadedModulesProbe;

    /// Marks the profile busy; throws when this manager or another one already works on it.
    void begin(const PHPConfigurationProfile &profile, const QString &description);
    void updateProgress(const QString &message);
    void finish(const PHPConfigurationProfile &profile);

    QCoro::Task<PHPConfigurationProfile> prepareProfile(const RuntimeInstallation &runtime,
                                                        const CancellationToken &cancel);
    QCoro::Task<> toggle(bool enabled, QString extensionID, RuntimeInstallation runtime,
                         PHPConfigurationProfile profile, CancellationToken cancel);
    /// The version PHP reports for `module` loaded alone into `executable`; throws when it does
    /// not load cleanly.
    static QCoro::Task<QString> loadedVersion(QString executable, QString module, QString name,
                                              CancellationToken cancel);
    QCoro::Task<PHPExtensionInfo> importChecked(QString moduleFile, RuntimeInstallation runtime,
                                                bool replacingExisting, PHPConfigurationProfile profile,
                                                CancellationToken cancel);
    QCoro::Task<> removeChecked(QString extensionID, RuntimeInstallation runtime,
                                PHPConfigurationProfile profile, CancellationToken cancel);
    QCoro::Task<QString> prepareKitModule(QString name, RuntimeInstallation runtime,
                                          PHPConfigurationProfile profile, CancellationToken cancel);
    QCoro::Task<QString> buildRedis(RuntimeInstallation runtime, PHPConfigurationProfile profile,
                                    QString buildFolder, CancellationToken cancel);
    QCoro::Task<QByteArray> downloadRedisSource(CancellationToken cancel);

    /// The profile folders with an operation in progress, shared by every manager of the process.
    static std::set<QString> &busyProfiles();

    DataRoot m_root;
    ManagedPHPInstaller::Sources m_kitSources;
    RedisSource m_redisSource;
    std::vector<PHPExtensionInfo> m_extensions;
    bool m_isBusy = false;
    QString m_operation;
};

} // namespace kiv

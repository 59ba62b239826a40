#pragma once

#include <functional>
#include <optional>

#include <QDir>
#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "core/creators/LaravelProjectOptions.h"
#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/foundation/ProcessResult.h"
#include "core/packages/transfer/NetworkSessionConfiguration.h"
#include "core/php/PHPConfigurationProfile.h"
#include "core/software/RuntimeInstallation.h"

namespace kiv {

/// Creates new Laravel projects with KIV's own copy of the Laravel installer, fetched once per PHP
/// release line into `<root>/tools/laravel-installer/<version>/php-<line>`. Each creation works in
/// a private staging folder `<root>/cache/.creation-<UUID>` whose `bin` pins php, composer,
/// node, npm and npx to the runtimes given, checks the new project and only then moves it into
/// the parent folder in one step; the staging folder goes on every outcome, so a failed or
/// cancelled creation never touches the destination. One creation at a time; main thread only.
class LaravelInstaller final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LaravelInstaller)
public:
    using PrepareConfiguration =
        std::function<QCoro::Task<PHPConfigurationProfile>(QString executable, CancellationToken cancel)>;

    struct Context
    {
        DataRoot root;
        /// The private configuration profile every PHP program of a creation runs with.
        PrepareConfiguration prepareConfiguration;
        /// Where staging folders are made; empty: KIV's cache, where the next launch removes one
        /// that a crash left.
        QString temporaryFolder;
        /// The app's download session, which Composer's network follows (see ComposerNetwork).
        /// Through a package host of a developer's own, the installer is fetched from it for
        /// each creation and never kept in the installer cache, so a later creation with the
        /// public registry never runs it.
        std::optional<NetworkSessionConfiguration> session = std::nullopt;
    };

    /// The release of the Laravel installer package every creation uses.
    static inline const QString version = QStringLiteral("5.32.0");
    /// At most this many characters of program output are kept in `output`.
    static constexpr qsizetype outputCharacterLimit = 200'000;

    explicit LaravelInstaller(Context context, QObject *parent = nullptr);
    ~LaravelInstaller() override;

    bool isCreating() const { return m_isCreating; }
    const QString &progress() const { return m_progress; }
    /// What the programs of the last creation printed, and the message it failed with.
    const QString &output() const { return m_output; }
    const DataRoot &root() const { return m_context.root; }

    /// Creates the project `options.parentDirectory/options.name` and returns that folder.
    /// `composer` is the path of Composer's program file, run through `php`; `node` is needed
    /// only when Node dependencies are installed. Throws KIVError (guards refuse before any
    /// state changes), CancellationError when `cancel` fires, or the file system's error.
    QCoro::Task<QString> create(LaravelProjectOptions options, RuntimeInstallation php, QString composer,
                                std::optional<RuntimeInstallation> node, CancellationToken cancel = {});

    /// `<root>/tools/laravel-installer/<version>/php-<line>` for a PHP version ("8.4.12" gives
    /// php-8.4).
    QString installerCache(const QString &phpVersion) const;

    /// The one-line script run with `php -r` that refuses PHP older than 8.2 or a missing
    /// extension a Laravel project needs, and otherwise prints the PHP version.
    static QString phpCheckScript();
    /// `create.php`: runs the installer's `new` command (installer folder first, then the
    /// command's arguments) with the creation's PHP and Composer, without pinging anyone or
    /// handing work to another local PHP tool, and with a failed setup command as an error.
    static QString driverScript();
    /// The message of a failed program: its trimmed standard error, else the "error" member of a
    /// JSON object on standard output, else standard output, else its exit status.
    static QString failureMessage(const ProcessResult &result);
    /// A POSIX shell script that runs `executable` with `arguments` and then its own arguments.
    static QString launcherScript(const QString &executable, const QStringList &arguments);

Q_SIGNALS:
    void changed();

private:
    void refuseUnlessReady(const LaravelProjectOptions &options, const RuntimeInstallation &php,
                           const QString &composer, const std::optional<RuntimeInstallation> &node,
                           const CancellationToken &cancel) const;
    QCoro::Task<QString> runCreation(LaravelProjectOptions options, RuntimeInstallation php, QString composer,
                                     std::optional<RuntimeInstallation> node, QString stage,
                                     CancellationToken cancel);
    EnvironmentMap makeEnvironment(const QString &stage, const RuntimeInstallation &php,
                                   const QString &composer,
                                   const std::optional<RuntimeInstallation> &node) const;
    QCoro::Task<ProcessResult> execute(QString executable, QStringList arguments, QString directory,
                                       EnvironmentMap environment, double timeout, CancellationToken cancel);
    QCoro::Task<QString> prepareInstaller(RuntimeInstallation php, QString composer, QString stage,
                                          EnvironmentMap environment, CancellationToken cancel);
    /// Moves `from` to `to`, copying across file systems; `stage` is the creation's working folder.
    QCoro::Task<> moveFolder(QString from, QString to, QString stage, CancellationToken cancel);
    void appendOutput(const QString &text);
    void setCreating(bool creating);
    void setProgress(const QString &progress);
    void setOutput(const QString &output);

    Context m_context;
    bool m_isCreating = false;
    QString m_progress;
    QString m_output;
};

} // namespace kiv

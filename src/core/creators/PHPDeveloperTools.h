#pragma once

#include <functional>
#include <map>
#include <optional>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "core/creators/PHPDeveloperTool.h"
#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"
#include "core/packages/transfer/NetworkSessionConfiguration.h"
#include "core/php/PHPConfigurationProfile.h"

namespace kiv {

struct RuntimeInstallation;

/// Installs, updates and removes the Composer-installed developer tools under
/// `<root>/tools/developer`, and learns their newest stable releases from the package metadata
/// service. One check or installation at a time for all tools; a tool folder is only ever
/// replaced whole by a finished, verified build. Main thread only; nothing of its state is saved.
class PHPDeveloperTools final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PHPDeveloperTools)
public:
    using PrepareConfiguration =
        std::function<QCoro::Task<PHPConfigurationProfile>(QString executable, CancellationToken cancel)>;

    struct Context
    {
        DataRoot root;
        PrepareConfiguration prepareConfiguration;
        /// Scheme and host of the Composer package metadata service.
        QUrl packagist = QUrl(QStringLiteral("https://repo.packagist.org"));
        std::optional<NetworkSessionConfiguration> session;
    };

    /// Reads the installed versions before returning.
    explicit PHPDeveloperTools(Context context, QObject *parent = nullptr);
    ~PHPDeveloperTools() override;

    const std::map<PHPDeveloperTool, QString> &installed() const { return m_installed; }
    const std::map<PHPDeveloperTool, QString> &latest() const { return m_latest; }
    std::optional<PHPDeveloperTool> busy() const { return m_busy; }
    const QString &operation() const { return m_operation; }
    const std::optional<QString> &error() const { return m_error; }
    const DataRoot &root() const { return m_context.root; }

    /// Reads the installed versions from the tool folders again; a tool that cannot be read
    /// counts as not installed.
    void refresh();
    /// True when a newer release than the installed one is known.
    bool hasUpdate(PHPDeveloperTool tool) const;
    /// Looks up the newest stable release; reports through `latest` and `error`.
    QCoro::Task<> check(PHPDeveloperTool tool);
    /// Installs the newest stable release with `php` and the Composer program at `composer`;
    /// reports through `installed`, `latest` and `error`, never throws.
    QCoro::Task<> install(PHPDeveloperTool tool, RuntimeInstallation php, QString composer);
    /// Deletes the tool's folder. Throws KIVError while an operation runs, or the file system's error.
    void remove(PHPDeveloperTool tool);
    /// Cancels the running installation without waiting.
    void cancel();
    /// Cancels the running installation and returns once it has cleaned up.
    QCoro::Task<> cancelAndWait();

    /// The newest release of `package` in a package metadata document whose version is three
    /// numbers (a leading "v" dropped). Throws the JSON reader's error or KIVError when none.
    static QString releaseVersion(const QByteArray &catalog, const QString &package);

Q_SIGNALS:
    void changed();
    /// The running installation ended (after its clean-up).
    void installationEnded();

private:
    QCoro::Task<QString> fetchVersion(PHPDeveloperTool tool, CancellationToken cancel);
    QCoro::Task<> installRelease(PHPDeveloperTool tool, QString version, RuntimeInstallation php,
                                 QString composer, CancellationToken cancel);
    void setBusy(std::optional<PHPDeveloperTool> tool, const QString &operation);
    void setError(std::optional<QString> error);
    void setLatest(PHPDeveloperTool tool, const QString &version);

    Context m_context;
    std::map<PHPDeveloperTool, QString> m_installed;
    std::map<PHPDeveloperTool, QString> m_latest;
    std::optional<PHPDeveloperTool> m_busy;
    QString m_operation;
    std::optional<QString> m_error;
    std::optional<CancellationToken> m_installation;
};

} // namespace kiv

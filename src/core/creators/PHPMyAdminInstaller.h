#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"
#include "core/packages/transfer/NetworkSessionConfiguration.h"
#include "core/php/PHPConfigurationProfile.h"
#include "core/software/RuntimeInstallation.h"

namespace kiv {

/// What the user asked for in a new phpMyAdmin site: its folder and the local database server it
/// signs in to.
struct PHPMyAdminProjectOptions
{
    QString name;
    QString parentDirectory;
    QString host; ///< "localhost" is kept as "127.0.0.1" (see `make`)
    std::int64_t port = 0;

    static PHPMyAdminProjectOptions make(QString name, QString parentDirectory, QString host,
                                         std::int64_t port);
    /// Throws KIVError with the sentence of the first failing rule; reads the disk.
    void validate() const;
};

/// What a finished phpMyAdmin site creation made.
struct PHPMyAdminProjectResult
{
    QString directory;  ///< the new site folder
    QString version;    ///< the phpMyAdmin release, as the feed names it
    QString phpVersion; ///< the chosen runtime's version text
    friend bool operator==(const PHPMyAdminProjectResult &, const PHPMyAdminProjectResult &) = default;
};

/// Creates phpMyAdmin sites for local MySQL and MariaDB servers. This part holds the creator's
/// published state, its trusted hosts and the choice of release. Main thread only.
class PHPMyAdminInstaller final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PHPMyAdminInstaller)
public:
    /// The release feed and file hosts; tests serve them on loopback.
    struct Hosts
    {
        QString feed = QStringLiteral("www.phpmyadmin.net");
        QString files = QStringLiteral("files.phpmyadmin.net");
    };

    using Fetch =
        std::function<QCoro::Task<QByteArray>(QUrl url, std::int64_t limit, CancellationToken cancel)>;
    using PrepareConfiguration =
        std::function<QCoro::Task<PHPConfigurationProfile>(QString executable, CancellationToken cancel)>;

    struct Context
    {
        DataRoot root;
        /// The private configuration profile the chosen PHP runs with.
        PrepareConfiguration prepareConfiguration;
        Hosts hosts;
        std::optional<NetworkSessionConfiguration> session;
        /// Where working folders are made; empty: KIV's cache, where the next launch removes one
        /// that a crash left.
        QString temporaryFolder;
        /// Every download of the installer; none: one verified attempt over `session`.
        Fetch fetch;
    };

    struct Release
    {
        QString version;         ///< three numbers
        QString phpRequirements; ///< such as ">=7.2.5,<9.0"
        /// `https://<file host>/phpMyAdmin/<v>/phpMyAdmin-<v>-all-languages.zip`.
        QUrl download(const Hosts &hosts) const;
        friend bool operator==(const Release &, const Release &) = default;
    };

    explicit PHPMyAdminInstaller(Context context, QObject *parent = nullptr);
    ~PHPMyAdminInstaller() override;

    bool isCreating() const { return m_isCreating; }
    const QString &progress() const { return m_progress; }
    const DataRoot &root() const { return m_context.root; }
    const Hosts &hosts() const { return m_context.hosts; }

    /// The PHP runtimes that can serve phpMyAdmin (stable, 7.2.5 up to but not including 9), KIV's
    /// own first, each group newest first. Looks at no file.
    static std::vector<RuntimeInstallation>
    compatibleInstallations(const std::vector<RuntimeInstallation> &installations);

    /// The PHP a new phpMyAdmin site runs with unless the user picks one: the default installation
    /// when phpMyAdmin supports it, else the first supported one.
    static std::optional<RuntimeInstallation>
    defaultInstallation(const std::vector<RuntimeInstallation> &installations);

    /// Builds a new site folder `<parentDirectory>/<name>` from the latest stable release for
    /// `php`, all in a private working folder that is removed on every outcome, and moves it into
    /// place in one step at the end; nothing existing is replaced. Publishes each step in
    /// `progress`. Throws the guards' KIVError without touching any state, and after that
    /// the failure of the step (a download server's status as its own sentence) or
    /// CancellationError, leaving no site folder behind.
    QCoro::Task<PHPMyAdminProjectResult> create(PHPMyAdminProjectOptions options, RuntimeInstallation php,
                                                CancellationToken cancel = {});

    /// https on one of the two hosts, port absent or 443, no user name or password.
    static bool allowed(const Hosts &hosts, const QUrl &url);
    /// The release the feed names as latest, with its PHP requirement. Throws KIVError or the
    /// JSON reader's error.
    static Release release(const QByteArray &feed);
    /// Whether a stable PHP of at least 7.2.5 meets every comma-separated piece of `requirements`.
    static bool supportsPHP(const QString &version, const QString &requirements);

    /// Throws KIVError unless the checksum file is exactly the archive's lower-case SHA-256 and
    /// `filename`.
    static void verify(const QByteArray &archive, const QByteArray &checksum, const QString &filename);
    /// Checks the archive's plain and long listings before anything is unpacked: every member a
    /// plain file or folder below `rootName`, no escaping or duplicate name, bounded count and size.
    static void validateArchive(const QString &names, const QString &details, const QString &rootName);
    /// The text of `config.inc.php`: cookie sign-in to exactly the chosen local server. Host, port
    /// and the temporary folder reach PHP only as Base64 JSON, never as PHP source.
    static QString configuration(const PHPMyAdminProjectOptions &options, const QByteArray &secret,
                                 const QString &temporaryDirectory);
    /// Lists the saved archive twice with the archive tool, checks both listings with
    /// `validateArchive` and only then unpacks it into `workingFolder`, keeping the archive's
    /// owners, modes, ACLs and extended attributes out. Throws the listing refusals, the tool's
    /// failures and CancellationError; nothing is unpacked when a listing is refused.
    static QCoro::Task<> unpack(QString archive, QString workingFolder, QString rootName,
                                CancellationToken cancel = {});

Q_SIGNALS:
    void changed();

private:
    /// `fetchOnce`, with a network failure said as the server that could not be reached.
    QCoro::Task<QByteArray> fetch(QUrl url, std::int64_t limit, CancellationToken cancel) const;
    QCoro::Task<QByteArray> fetchOnce(QUrl url, std::int64_t limit, CancellationToken cancel) const;
    QCoro::Task<Release> latestRelease(QString phpVersion, CancellationToken cancel) const;
    QCoro::Task<QByteArray> downloadVerified(Release latest, CancellationToken cancel) const;
    /// Downloads and unpacks the release into `folder`; returns its complete tree.
    QCoro::Task<QString> downloadTree(Release latest, QString folder, CancellationToken cancel);
    /// Cleans up after a failed creation and says how it ended; returns what the caller throws: a
    /// cancellation when the user cancelled, a download server's status as a sentence.
    std::exception_ptr failedCreation(std::exception_ptr failure, const CancellationToken &cancel,
                                      const std::optional<QString> &temporaryDirectory);
    QCoro::Task<> configureSite(PHPMyAdminProjectOptions options, RuntimeInstallation php, QString tree,
                                QString temporaryDirectory, PHPConfigurationProfile profile,
                                CancellationToken cancel) const;
    void setCreating(bool creating);
    void setProgress(const QString &progress);

    Context m_context;
    bool m_isCreating = false;
    QString m_progress;
};

} // namespace kiv

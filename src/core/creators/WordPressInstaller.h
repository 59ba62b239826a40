#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"
#include "core/packages/transfer/NetworkSessionConfiguration.h"
#include "core/php/PHPConfigurationProfile.h"
#include "core/software/ServiceKind.h"

namespace kiv {

class ServiceManager;
struct RuntimeInstallation;
struct WordPressProjectOptions;
struct WordPressProjectResult;

/// Creates new local WordPress sites. This part holds the creator's published state and the
/// release service: the newest stable release, the trusted download hosts and the checks of a
/// downloaded archive. Main thread only.
class WordPressInstaller final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WordPressInstaller)
public:
    /// The three hosts downloads may come from; tests serve them on loopback.
    struct Hosts
    {
        QString releaseService = QStringLiteral("api.wordpress.org"); ///< serves the version check
        QString web = QStringLiteral("wordpress.org");
        QString downloads = QStringLiteral("downloads.wordpress.org");
    };

    /// The engine and release line of the database service every new site gets, and the name of
    /// that engine's command-line client beside its server program.
    struct DatabaseEngine
    {
        ServiceKind kind = ServiceKind::mariaDB;
        QString version = QStringLiteral("10.11");
        QString client = QStringLiteral("mariadb");
        /// "MariaDB 10.11": how progress and messages name the engine.
        QString title() const;
    };

    using PrepareConfiguration =
        std::function<QCoro::Task<PHPConfigurationProfile>(QString executable, CancellationToken cancel)>;

    struct Context
    {
        DataRoot root;
        Hosts hosts;
        std::optional<NetworkSessionConfiguration> session;
        /// The private configuration profile both PHP runs of a creation use.
        PrepareConfiguration prepareConfiguration;
        DatabaseEngine database;
    };

    struct Release
    {
        QString version;
        QUrl download;
        friend bool operator==(const Release &, const Release &) = default;
    };

    explicit WordPressInstaller(Context context, QObject *parent = nullptr);
    ~WordPressInstaller() override;

    bool isCreating() const { return m_isCreating; }
    const QString &progress() const { return m_progress; }
    const DataRoot &root() const { return m_context.root; }
    /// The engine of the database service each new site gets.
    const DatabaseEngine &database() const { return m_context.database; }

    /// Makes a ready WordPress site at `options.parentDirectory`/`options.name` with its own new
    /// database service in `services` (not owned; must outlive the call). Everything is built in
    /// a private working folder and moved to the destination as the last step; a failure or
    /// cancellation removes the service it registered (with its data) and the working folder,
    /// and throws the error on. One creation at a time.
    QCoro::Task<WordPressProjectResult> create(WordPressProjectOptions options, RuntimeInstallation php,
                                               ServiceManager *services, CancellationToken cancel = {});

    /// True for an https location on one of the three hosts, without user name or password.
    bool allowed(const QUrl &url) const;
    /// The first "upgrade" offer of a version-check document, when its version is two or three
    /// numbers and its download location is trusted. Throws the JSON reader's error or KIVError.
    Release releaseFromCatalog(const QByteArray &catalog) const;
    /// Asks the release service for the newest stable release.
    QCoro::Task<Release> latestRelease(CancellationToken cancel = {}) const;
    /// One GET of a trusted location, at most `limit` bytes.
    QCoro::Task<QByteArray> fetch(QUrl url, std::int64_t limit, CancellationToken cancel = {}) const;

    /// Throws KIVError unless every member of the listing (one path per line) lies below
    /// "wordpress/" without a ".." component, backslash or carriage return, and there are 1 to
    /// 29,999 members.
    static void validateArchivePaths(const QString &listing);
    /// Throws KIVError unless every member of the long listing is a folder or a regular file and
    /// the sizes it declares stay within 256 MB in all, each member included: refused before
    /// anything is unpacked, so an archive that claims huge members never fills the disk.
    static void validateArchiveMembers(const QString &longListing);
    /// The 40 lower-case hexadecimal digits of the archive's SHA-1 digest.
    static QString sha1Hex(const QByteArray &bytes);
    /// The text of a new site's `wp-config.php` for the database service on `port`: the constants
    /// travel as Base64 JSON (never as PHP source), with eight fresh keys and salts from the
    /// system's random source; the site's address follows the request's host name.
    static QString siteConfiguration(const QString &name, std::int64_t port);

Q_SIGNALS:
    void changed();

private:
    struct Creation;
    void setCreating(bool creating);
    void setProgress(const QString &progress);
    QCoro::Task<WordPressProjectResult> build(std::shared_ptr<Creation> creation);
    QCoro::Task<> checkRequirements(std::shared_ptr<Creation> creation);
    QCoro::Task<> downloadArchive(std::shared_ptr<Creation> creation);
    QCoro::Task<> unpackArchive(std::shared_ptr<Creation> creation);
    QCoro::Task<> installEngine(std::shared_ptr<Creation> creation);
    QCoro::Task<> provideDatabase(std::shared_ptr<Creation> creation);
    QCoro::Task<> installSite(std::shared_ptr<Creation> creation);
    WordPressProjectResult publish(const Creation &creation);
    QCoro::Task<> undo(std::shared_ptr<Creation> creation);

    Context m_context;
    bool m_isCreating = false;
    QString m_progress;
};

} // namespace kiv

#pragma once

#include <cstdint>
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

namespace kiv {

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

    struct Context
    {
        DataRoot root;
        Hosts hosts;
        std::optional<NetworkSessionConfiguration> session;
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
    /// The 40 lower-case hexadecimal digits of the archive's SHA-1 digest.
    static QString sha1Hex(const QByteArray &bytes);
    /// The text of a new site's `wp-config.php` for the database service on `port`: the constants
    /// travel as Base64 JSON (never as PHP source), with eight fresh keys and salts from the
    /// system's random source; the site's address follows the request's host name.
    static QString siteConfiguration(const QString &name, std::int64_t port);

Q_SIGNALS:
    void changed();

private:
    Context m_context;
    bool m_isCreating = false;
    QString m_progress;
};

} // namespace kiv

#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <sys/stat.h>

#include <optional>
#include <vector>

namespace kiv {

struct ExternalDatabaseConnection;

/// One reading of a site's configuration file, with the identities of the file and its folder
/// that prove later that nothing changed in between.
struct DatabaseSiteConfigurationSnapshot
{
    QString filename;
    QString projectIdentity; ///< "device:inode" of the open site folder
    QString fileIdentity;    ///< see `identity`
    QByteArray data;

    static constexpr qint64 largestFile = 1'048'576;

    /// Opens the site folder (not through a final link) and reads the file in it. Throws KIVError.
    static DatabaseSiteConfigurationSnapshot read(const QString &project, const QString &filename);
    /// Reads the file relative to an open folder. Throws KIVError.
    static DatabaseSiteConfigurationSnapshot read(int descriptor, const QString &filename);
    /// Device, inode, modification and status-change times (seconds and nanoseconds) and mode.
    static QString identity(const struct stat &status);
    /// Reads again through `descriptor`; throws the "changed after review" sentence on any difference.
    void check(int descriptor) const;

    friend bool operator==(const DatabaseSiteConfigurationSnapshot &,
                           const DatabaseSiteConfigurationSnapshot &) = default;
};

/// One setting that a review writes, with old and new values as shown (secrets masked).
struct DatabaseSiteSetupChange
{
    QString key;
    QString oldValue;
    QString newValue;

    friend bool operator==(const DatabaseSiteSetupChange &, const DatabaseSiteSetupChange &) = default;
};

/// A reviewed change of a site's database settings, handed back unchanged to `apply`.
struct DatabaseSiteSetupReview
{
    QUuid id;
    std::vector<DatabaseSiteSetupChange> changes; ///< ascending key order
    QStringList warnings;
    QString configURL; ///< the configuration file's path
    DatabaseSiteConfigurationSnapshot snapshot;
    QByteArray replacement;

    /// "DatabaseSiteSetupReview(.env, 7 reviewed settings)": never a value.
    QString description() const;
};

/// Writing a saved connection's settings into a Laravel `.env` or a WordPress `wp-config.php`, in
/// two steps: a review that reads the file once, and an apply that writes exactly the reviewed
/// bytes, only if the file is still the one reviewed, after a private backup. Both block on file
/// input and output; callers run them off the main thread.
namespace DatabaseSiteSetup {

/// Throws KIVError; writes nothing.
DatabaseSiteSetupReview review(const QString &siteDirectory, const ExternalDatabaseConnection &database,
                               const QString &selectedDatabase, const QString &password);
/// Returns the backup file's path. Throws KIVError, or the platform's error when `backupRoot`
/// cannot be created.
QString apply(const DatabaseSiteSetupReview &review, const QString &backupRoot);

/// How a value is shown in a review.
QString display(const QString &key, const std::optional<QString> &value);

} // namespace DatabaseSiteSetup
} // namespace kiv

#include "core/externaldb/sitesetup/DatabaseSiteSetup.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>

#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>

#include "core/externaldb/connections/ExternalDatabaseConnection.h"
#include "core/externaldb/sitesetup/DatabaseEnvironmentDocument.h"
#include "core/externaldb/sitesetup/DatabaseWordPressDocument.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/PerceivedText.h"
#include "core/foundation/ProjectAccount.h"

namespace kiv {

using namespace Qt::StringLiterals;

namespace {

const QString changedAfterReview =
    u"The site's configuration changed after review. Nothing was replaced; review the connection changes again."_s;

int openFolder(const QString &path)
{
    return ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool entryExists(const QString &path)
{
    struct stat status = {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0;
}

QString upperUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

/// Creates `name` in the open folder exclusively with mode 0600 and writes all of `bytes`.
void writePrivate(const QByteArray &bytes, const QString &name, int directory)
{
    const FileDescriptor file(::openat(directory, QFile::encodeName(name).constData(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.isOpen()) {
        throw KIVError(u"The configuration could not be staged safely. The site was left untouched."_s);
    }
    const KIVError incomplete(
        u"The configuration could not be saved completely. The original was preserved."_s);
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(file.get(), bytes.constData() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            throw incomplete;
        }
        written += count;
    }
    if (::fchmod(file.get(), 0600) != 0 || ::fsync(file.get()) != 0) {
        throw incomplete;
    }
}

QString canonicalFolder(const QString &path)
{
    return canonicalPath(standardizedPath(path));
}

} // namespace

QString DatabaseSiteConfigurationSnapshot::identity(const struct stat &status)
{
    return QStringList{QString::number(status.st_dev),         QString::number(status.st_ino),
                       QString::number(status.st_mtim.tv_sec), QString::number(status.st_mtim.tv_nsec),
                       QString::number(status.st_ctim.tv_sec), QString::number(status.st_ctim.tv_nsec),
                       QString::number(status.st_mode)}
        .join(u':');
}

DatabaseSiteConfigurationSnapshot DatabaseSiteConfigurationSnapshot::read(const QString &project,
                                                                          const QString &filename)
{
    const FileDescriptor folder(openFolder(project));
    if (!folder.isOpen()) {
        throw KIVError(u"Choose an existing site folder, not a symbolic link."_s);
    }
    return read(folder.get(), filename);
}

DatabaseSiteConfigurationSnapshot DatabaseSiteConfigurationSnapshot::read(int descriptor,
                                                                          const QString &filename)
{
    struct stat folderStatus = {};
    if (::fstat(descriptor, &folderStatus) != 0) {
        throw KIVError(u"The site folder could not be inspected."_s);
    }
    const FileDescriptor file(::openat(descriptor, QFile::encodeName(filename).constData(),
                                       O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!file.isOpen()) {
        throw KIVError(u"The site's "_s + filename +
                       u" must already exist as a readable regular file, not a symbolic link."_s);
    }
    struct stat first = {};
    if (::fstat(file.get(), &first) != 0 || !S_ISREG(first.st_mode) || first.st_size > largestFile ||
        first.st_uid != ::geteuid()) {
        throw KIVError(u"The site's "_s + filename +
                       u" must be a regular file owned by you and smaller than 1 MB."_s);
    }
    QByteArray data;
    char buffer[8'192];
    while (data.size() <= largestFile) {
        const qsizetype wanted = std::min<qsizetype>(sizeof buffer, largestFile + 1 - data.size());
        const ssize_t count = ::read(file.get(), buffer, wanted);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            throw KIVError(u"The site's configuration could not be read. It was left untouched."_s);
        }
        if (count == 0) {
            break;
        }
        data.append(buffer, count);
    }
    struct stat second = {};
    if (data.size() != first.st_size || ::fstat(file.get(), &second) != 0 ||
        identity(first) != identity(second)) {
        throw KIVError(u"The site's configuration changed while it was being read. Review setup again."_s);
    }
    return DatabaseSiteConfigurationSnapshot{
        .filename = filename,
        .projectIdentity = QString::number(folderStatus.st_dev) + u':' + QString::number(folderStatus.st_ino),
        .fileIdentity = identity(first),
        .data = data,
    };
}

void DatabaseSiteConfigurationSnapshot::check(int descriptor) const
{
    if (read(descriptor, filename) != *this) {
        throw KIVError(changedAfterReview);
    }
}

QString DatabaseSiteSetupReview::description() const
{
    return u"DatabaseSiteSetupReview("_s + lastPathComponent(configURL) + u", "_s +
           QString::number(changes.size()) + u" reviewed settings)"_s;
}

namespace DatabaseSiteSetup {

QString display(const QString &key, const std::optional<QString> &value)
{
    if (!value) {
        return u"Not set"_s;
    }
    const bool url = key == u"DB_URL"_s || key == u"DATABASE_URL"_s;
    if (!value->isEmpty()) {
        if (url || key == u"DB_PASSWORD"_s) {
            return QString(8, QChar(0x2022));
        }
        return PerceivedText::leading(*value, 256);
    }
    return url ? u"Cleared"_s : u"Empty"_s;
}

namespace {

/// The connection settings a site's configuration file gets, what it holds now, the file with
/// them written in, and what the user should know about it.
struct PlannedSettings
{
    std::map<QString, QString> settings;
    std::map<QString, QString> current;
    QByteArray replacement;
    QStringList warnings;
};

PlannedSettings wordPressSettings(const QString &text, const QString &site,
                                  const ExternalDatabaseConnection &database, const QString &host,
                                  const QString &selectedDatabase, const QString &password)
{
    if (database.kind == ServiceKind::postgresql) {
        throw KIVError(
            u"WordPress uses MySQL or MariaDB. PostgreSQL sites with a custom database plugin must "
            u"be configured manually."_s);
    }
    PlannedSettings planned;
    const DatabaseWordPressDocument document(text);
    const QString shownHost = host == u"::1"_s ? u"[::1]"_s : host;
    planned.settings = {
        {u"DB_NAME"_s, selectedDatabase},
        {u"DB_USER"_s, database.username},
        {u"DB_PASSWORD"_s, password},
        {u"DB_HOST"_s, database.usesSocket() ? u"localhost:"_s + *database.socketPath
                                             : shownHost + u':' + QString::number(database.port)},
    };
    planned.current = document.values;
    planned.replacement = document.replacing(planned.settings);
    if (entryExists(site + u"/wp-content/db.php"_s)) {
        planned.warnings
            << u"This site has a custom database drop-in. Check that it uses the standard WordPress "
               u"database constants."_s;
    }
    return planned;
}

PlannedSettings laravelSettings(const QString &text, const QString &site,
                                const ExternalDatabaseConnection &database, const QString &host,
                                const QString &selectedDatabase, const QString &password)
{
    const bool postgres = database.kind == ServiceKind::postgresql;
    PlannedSettings planned;
    const DatabaseEnvironmentDocument document(text);
    const bool socket = database.usesSocket();
    planned.settings = {
        {u"DB_CONNECTION"_s, postgres ? u"pgsql"_s : u"mysql"_s},
        {u"DB_HOST"_s, postgres ? (socket ? *database.socketPath : host) : (socket ? u"localhost"_s : host)},
        {u"DB_PORT"_s, QString::number(database.port)},
        {u"DB_DATABASE"_s, selectedDatabase},
        {u"DB_USERNAME"_s, database.username},
        {u"DB_PASSWORD"_s, password},
    };
    if (!postgres && socket) {
        planned.settings[u"DB_SOCKET"_s] = *database.socketPath;
    } else if (document.values.contains(u"DB_SOCKET"_s)) {
        planned.settings[u"DB_SOCKET"_s] = QString();
    }
    for (const QString &key : {u"DB_URL"_s, u"DATABASE_URL"_s}) {
        if (document.values.contains(key)) {
            planned.settings[key] = QString();
            planned.warnings << key + u" will be cleared so it cannot override these connection settings."_s;
        }
    }
    if (entryExists(site + u"/bootstrap/cache/config.php"_s)) {
        planned.warnings
            << u"Laravel has cached configuration. Run php artisan config:clear before testing the new "
               u"connection."_s;
    }
    planned.current = document.values;
    planned.replacement = document.replacing(planned.settings);
    return planned;
}

} // namespace

DatabaseSiteSetupReview review(const QString &siteDirectory, const ExternalDatabaseConnection &database,
                               const QString &selectedDatabase, const QString &password)
{
    database.validate();
    ExternalDatabaseConnection::validateDatabaseName(selectedDatabase, false);
    if (password.toUtf8().size() > 4'096 || PerceivedText::hasControlCharacter(password)) {
        throw KIVError(u"The database password must be a single line of at most 4 KB."_s);
    }
    const QString site = standardizedPath(siteDirectory);
    const bool wordpress = entryExists(site + u"/wp-config.php"_s);
    if (!wordpress && !entryExists(site + u"/artisan"_s)) {
        throw KIVError(
            u"Automatic setup supports Laravel .env files and WordPress wp-config.php files. Use the "
            u"connection details to configure this site manually."_s);
    }
    const QString filename = wordpress ? u"wp-config.php"_s : u".env"_s;
    DatabaseSiteConfigurationSnapshot snapshot = DatabaseSiteConfigurationSnapshot::read(site, filename);
    // Stateless: an incomplete sequence at the end is an error, not input held back for later.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(snapshot.data);
    if (decoder.hasError()) {
        throw KIVError(
            u"The site's database configuration must use UTF-8. The original file was preserved."_s);
    }
    const QString host = database.host == u"localhost"_s ? u"127.0.0.1"_s : database.host;
    const PlannedSettings planned =
        wordpress ? wordPressSettings(text, site, database, host, selectedDatabase, password)
                  : laravelSettings(text, site, database, host, selectedDatabase, password);
    DatabaseSiteSetupReview result{.id = QUuid::createUuid(),
                                   .changes = {},
                                   .warnings = planned.warnings,
                                   .configURL = site + u'/' + filename,
                                   .snapshot = std::move(snapshot),
                                   .replacement = planned.replacement};
    const std::map<QString, QString> &current = planned.current;
    for (const auto &[key, value] : planned.settings) {
        const auto old = current.find(key);
        result.changes.push_back(DatabaseSiteSetupChange{
            .key = key,
            .oldValue = display(key, old == current.end() ? std::nullopt : std::optional(old->second)),
            .newValue = display(key, value),
        });
    }
    return result;
}

QString apply(const DatabaseSiteSetupReview &review, const QString &backupRoot)
{
    const QString site = parentPath(review.configURL);
    const QString filename = review.snapshot.filename;
    const QString sitePath = canonicalFolder(site);
    const QString backupPath = canonicalFolder(backupRoot);
    if (backupPath == sitePath || backupPath.startsWith(sitePath + u'/')) {
        throw KIVError(u"Configuration backups must be stored outside the site folder."_s);
    }
    const FileDescriptor folder(openFolder(site));
    if (!folder.isOpen()) {
        throw KIVError(
            u"The site folder is no longer available or was replaced by a link. Review setup again."_s);
    }
    review.snapshot.check(folder.get());

    KIVPaths::ensureDirectory(standardizedPath(backupRoot));
    QString backupFolder;
    {
        const FileDescriptor root(openFolder(backupRoot));
        if (!root.isOpen()) {
            throw KIVError(u"Choose a private backup folder that is not a symbolic link."_s);
        }
        const QString name = u"site-database-"_s + upperUuid();
        if (::mkdirat(root.get(), QFile::encodeName(name).constData(), 0700) != 0) {
            throw KIVError(
                u"The private configuration backup could not be created. The site was left untouched."_s);
        }
        backupFolder = standardizedPath(backupRoot) + u'/' + name;
    }
    const FileDescriptor backup(openFolder(backupFolder));
    if (!backup.isOpen()) {
        throw KIVError(u"The private backup folder could not be opened. The site was left untouched."_s);
    }
    const QString backupName = filename + u".backup"_s;
    writePrivate(review.snapshot.data, backupName, backup.get());

    const QString staging = u".kiv-database-"_s + upperUuid();
    const QByteArray stagingName = QFile::encodeName(staging);
    const auto removeStaging = [&] { ::unlinkat(folder.get(), stagingName.constData(), 0); };
    try {
        writePrivate(review.replacement, staging, folder.get());
        review.snapshot.check(folder.get());
    } catch (...) {
        removeStaging();
        throw;
    }
    if (::renameat(folder.get(), stagingName.constData(), folder.get(),
                   QFile::encodeName(filename).constData()) != 0) {
        removeStaging();
        throw KIVError(
            u"The configuration could not be replaced. The original and its private backup were preserved."_s);
    }
    // A root KIV runs the site's PHP as another account, which alone is let read it.
    ProjectAccount::letRead(sitePath + u'/' + filename);
    ::fsync(folder.get());
    return backupFolder + u'/' + backupName;
}

} // namespace DatabaseSiteSetup
} // namespace kiv

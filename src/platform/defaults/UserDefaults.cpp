#include "platform/defaults/UserDefaults.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QSettings>
#include <QStorageInfo>
#include <QTimer>
#include <QUuid>

namespace kiv {

namespace {

QString hiddenNameBeside(const QFileInfo &file, const QString &ending)
{
    return file.absolutePath() + QStringLiteral("/.") + file.fileName() + QLatin1Char('.') +
           QUuid::createUuid().toString(QUuid::WithoutBraces) + ending;
}

QString causeOf(int error)
{
    switch (error) {
    case ENOSPC:
        return QStringLiteral("the disk is full");
    case EDQUOT:
        return QStringLiteral("the disk quota is used up");
    case EROFS:
        return QStringLiteral("the disk is read-only");
    default:
        break;
    }
    QString reason = QString::fromLocal8Bit(std::strerror(error));
    if (!reason.isEmpty()) {
        reason[0] = reason[0].toLower();
    }
    return reason;
}

/// The file a save of `path` writes: `path` itself, or when it is a link (into a dotfiles folder)
/// the file the link leads to, in its own folder, so that the link stays. A link whose target is
/// missing leads to that target; a loop of links leaves `path` itself.
QString fileBehindLinks(const QString &path)
{
    constexpr int mostLinks = 40; // as the kernel allows in one path
    QString current = path;
    for (int hop = 0; hop < mostLinks; ++hop) {
        struct stat status = {};
        if (::lstat(QFile::encodeName(current).constData(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            if (current == path) {
                return path;
            }
            // Named by its real folder: the save renames within it, and its leftovers are swept there.
            const QFileInfo file(current);
            const QString folder = QFileInfo(file.absolutePath()).canonicalFilePath();
            return folder.isEmpty() ? current : folder + QLatin1Char('/') + file.fileName();
        }
        // Absolute, a relative link's target taken from the link's own folder.
        current = QFileInfo(current).symLinkTarget();
        if (current.isEmpty()) {
            return path;
        }
    }
    return path;
}

/// A name `hiddenNameBeside` gives `fileName`, with one of `endings`.
bool isHiddenNameOf(const QString &name, const QString &fileName,
                    std::initializer_list<QLatin1String> endings)
{
    const QString start = QLatin1Char('.') + fileName + QLatin1Char('.');
    constexpr qsizetype uuidLength = 36;
    for (const QLatin1String ending : endings) {
        if (name.size() == start.size() + uuidLength + ending.size() && name.startsWith(start) &&
            name.endsWith(ending)) {
            const QString uuid = name.mid(start.size(), uuidLength);
            return QUuid::fromString(uuid).toString(QUuid::WithoutBraces) == uuid;
        }
    }
    return false;
}

/// Whether this process has read the file under this name before: only then can QSettings hold
/// an older copy of it, and the first read needs no name of its own (nor a link in a folder that
/// may be another program's).
bool readBefore(const QString &path)
{
    static std::mutex guard;
    static std::set<QString> read;
    const std::lock_guard lock(guard);
    return !read.insert(path).second;
}

/// Every key of the INI file at `path`, or none when it is not one. QSettings keeps what it read
/// of a file by its name and trusts it again while the size and time look the same, so a file
/// whose content matters now is read under a name of its own, never read before.
std::optional<QVariantMap> readSettingsFile(const QString &path, bool nameIsNew)
{
    QString readable = path;
    QString alias;
    if (!nameIsNew && readBefore(path)) {
        alias = hiddenNameBeside(QFileInfo(path), QStringLiteral(".read"));
        if (::link(QFile::encodeName(path).constData(), QFile::encodeName(alias).constData()) == 0) {
            readable = alias;
        } else {
            alias.clear();
        }
    }
    std::optional<QVariantMap> values;
    {
        const QSettings settings(readable, QSettings::IniFormat);
        if (settings.status() != QSettings::FormatError) {
            values.emplace();
            const QStringList keys = settings.allKeys();
            for (const QString &key : keys) {
                values->insert(key, settings.value(key));
            }
        }
        if (settings.status() == QSettings::FormatError) {
            values.reset();
        }
    }
    if (!alias.isEmpty()) {
        QFile::remove(alias);
    }
    return values;
}

/// Whether a value read back from the file is the one that was written: INI files keep most
/// values as their text, so a Boolean or a number comes back as the words it was written as.
bool sameStoredValue(const QVariant &read, const QVariant &written)
{
    return read == written || read.toString() == written.toString();
}

bool holdsKind(const QVariant &value, UserDefaults::Kind kind)
{
    if (value.typeId() != QMetaType::QString && value.typeId() != QMetaType::Bool) {
        return false;
    }
    const QString text = value.toString();
    switch (kind) {
    case UserDefaults::Kind::boolean:
        return text == QLatin1String("true") || text == QLatin1String("false");
    case UserDefaults::Kind::text:
        return value.typeId() == QMetaType::QString;
    }
    return false;
}

} // namespace

class UserDefaults::Store
{
public:
    Store(QString path, const Kinds &kinds)
        : path(std::move(path))
    {
        load(kinds);
    }
    ~Store()
    {
        // As QSettings did when it went: what is still pending is written. Nobody is left to be
        // told of a failure, and the old file stays whole.
        if (changed && !forgotten) {
            (void)save();
        }
    }
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    /// The store of `path`, shared while any object of it lives.
    static std::shared_ptr<Store> of(const QString &path, const Kinds &kinds);

    void load(const Kinds &kinds);
    void keepDamagedFile();
    /// Writes the values; the sentence of the failure, if any.
    std::optional<QString> save() const;
    QString saveFailure(const QString &reason) const;
    void sync();

    const QString path;
    QVariantMap values;
    bool changed = false;
    bool forgotten = false;
    bool saveFailed = false;
    bool syncScheduled = false;
    /// The file is there but KIV may not read it (its mode): it is never written over.
    bool unreadable = false;
    std::optional<QString> problem;
    std::function<void(const QString &sentence)> failureHandler;
    /// The owner of the pending save's timer, so none is left behind by a store that went.
    QObject timerOwner;
};

std::shared_ptr<UserDefaults::Store> UserDefaults::Store::of(const QString &path, const Kinds &kinds)
{
    static std::mutex guard;
    static std::map<QString, std::weak_ptr<Store>> stores;
    const std::lock_guard lock(guard);
    std::shared_ptr<Store> store = stores[path].lock();
    if (!store) {
        store = std::make_shared<Store>(path, kinds);
        stores[path] = store;
    }
    return store;
}

UserDefaults::UserDefaults(QString domain, QString filePath, const Kinds &kinds)
    : m_domain(std::move(domain))
    , m_store(Store::of(QFileInfo(filePath).absoluteFilePath(), kinds))
{}

UserDefaults::~UserDefaults() = default;

void UserDefaults::sweepLeftovers(const QString &filePath, const QDateTime &before)
{
    // A settings file that is a link is saved beside its target, where a cut save leaves its names.
    if (const QString behind = fileBehindLinks(filePath); behind != filePath) {
        sweepLeftoversBeside(behind, before);
    }
    sweepLeftoversBeside(filePath, before);
}

void UserDefaults::sweepLeftoversBeside(const QString &filePath, const QDateTime &before)
{
    const QFileInfo target(filePath);
    const int folder = ::open(QFile::encodeName(target.absolutePath()).constData(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        return;
    }
    // The entries are read and removed relative to the folder opened without following a link,
    // so a folder swapped for a link meanwhile is never looked into.
    const int listed = ::dup(folder);
    DIR *entries = listed < 0 ? nullptr : ::fdopendir(listed);
    if (entries == nullptr) {
        if (listed >= 0) {
            ::close(listed);
        }
        ::close(folder);
        return;
    }
    QList<QByteArray> leftovers;
    const QString fileName = target.fileName();
    while (const dirent *entry = ::readdir(entries)) {
        const QByteArray name(entry->d_name);
        if (isHiddenNameOf(QFile::decodeName(name), fileName,
                           {QLatin1String(".tmp"), QLatin1String(".read"), QLatin1String(".tmp.lock")})) {
            leftovers << name;
        }
    }
    ::closedir(entries);
    const qint64 launched = before.toMSecsSinceEpoch();
    for (const QByteArray &name : leftovers) {
        struct stat status = {};
        if (::fstatat(folder, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode)) {
            continue;
        }
        // A read's name is a second link to the settings file, whose content may be old; the
        // link itself is new, and making it changes the status time.
        const auto milliseconds = [](const timespec &time) {
            return qint64(time.tv_sec) * 1000 + time.tv_nsec / 1'000'000;
        };
        if (std::max(milliseconds(status.st_mtim), milliseconds(status.st_ctim)) < launched) {
            ::unlinkat(folder, name.constData(), 0);
        }
    }
    ::close(folder);
}

QString UserDefaults::filePath() const
{
    return m_store->path;
}

const std::optional<QString> &UserDefaults::problem() const
{
    return m_store->problem;
}

void UserDefaults::Store::load(const Kinds &kinds)
{
    QFile file(path);
    if (!file.exists()) {
        return;
    }
    const int readable = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (readable < 0 && errno == ENOENT) {
        return; // a link to a file not made yet: the first save makes it
    }
    if (readable < 0) {
        unreadable = true;
        problem = QStringLiteral("KIV could not read its settings file %1 (%2) and starts from its default "
                                 "settings; the file was left untouched.")
                      .arg(path, causeOf(errno));
        return;
    }
    ::close(readable);
    const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    std::optional<QVariantMap> read = readSettingsFile(path, false);
    // Every line of the file ends in a line break: a last line without one was cut short, and
    // its value with it.
    bool whole = read.has_value() && (bytes.isEmpty() || bytes.endsWith('\n'));
    for (const auto &[key, kind] : kinds) {
        if (whole && read->contains(key) && !holdsKind(read->value(key), kind)) {
            whole = false;
        }
    }
    if (whole) {
        values = std::move(*read);
        return;
    }
    keepDamagedFile();
}

void UserDefaults::Store::keepDamagedFile()
{
    // The next save replaces what could not be read: the user's file is copied beside it first,
    // and only the first damaged one, which is the one that still held their choices.
    const QString kept = path + QStringLiteral(".damaged");
    const bool copied = QFile::copy(path, kept);
    problem =
        QStringLiteral("KIV could not read its settings file %1 and starts from its default settings; %2")
            .arg(path, copied ? QStringLiteral("the file was kept as %1.").arg(QFileInfo(kept).fileName())
                              : QStringLiteral("an earlier damaged file is kept as %1.")
                                    .arg(QFileInfo(kept).fileName()));
}

void UserDefaults::setFailureHandler(std::function<void(const QString &sentence)> handler)
{
    m_store->failureHandler = std::move(handler);
}

QString UserDefaults::Store::saveFailure(const QString &reason) const
{
    QString cause = reason;
    if (cause.isEmpty()) {
        // The settings writer gives no reason of its own; the usual ones can be told from the folder.
        const QFileInfo file(fileBehindLinks(path));
        const QStorageInfo disk(file.absolutePath());
        cause = QStringLiteral("the system refused the write");
        if (disk.isValid() && disk.bytesAvailable() < file.size() + 4096) {
            cause = QStringLiteral("the disk is full");
        } else if (disk.isValid() && disk.isReadOnly()) {
            cause = QStringLiteral("the disk is read-only");
        } else if (!QFileInfo(file.absolutePath()).isWritable()) {
            cause = QStringLiteral("its folder is not writable");
        }
    }
    return QStringLiteral("KIV could not save its settings to %1: %2.").arg(path, cause);
}

namespace {

/// Removes the temporaries of a save that did not finish.
struct Leftovers
{
    QStringList paths;
    ~Leftovers()
    {
        for (const QString &path : paths) {
            ::unlink(QFile::encodeName(path).constData());
        }
    }
};

} // namespace

std::optional<QString> UserDefaults::Store::save() const
{
    if (unreadable) {
        return std::nullopt; // the user's file stays as it is; its problem was said when it was read
    }
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        return saveFailure({});
    }
    const QString destination = fileBehindLinks(path);
    const QFileInfo target(destination);
    // QSettings writes the new file under a name of its own; whether that write held is then
    // checked by reading it back, because its own report misses a write the disk refused (it
    // would put an empty file in place). Only a file that holds every value is flushed and renamed
    // over the old one.
    const QString written = hiddenNameBeside(target, QStringLiteral(".tmp"));
    const QString checked = hiddenNameBeside(target, QStringLiteral(".tmp"));
    Leftovers leftovers{{written, checked}};
    {
        QSettings out(written, QSettings::IniFormat);
        for (auto entry = values.cbegin(); entry != values.cend(); ++entry) {
            out.setValue(entry.key(), entry.value());
        }
        out.sync();
        if (out.status() != QSettings::NoError) {
            return saveFailure({});
        }
    }
    const QByteArray encodedWritten = QFile::encodeName(written);
    const QByteArray encodedChecked = QFile::encodeName(checked);
    if (values.isEmpty() && !QFileInfo::exists(written)) {
        // Nothing to write: QSettings makes no file, the empty one says the same.
        const int made = ::open(encodedWritten.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (made < 0) {
            return saveFailure(causeOf(errno));
        }
        ::close(made);
    }
    if (::rename(encodedWritten.constData(), encodedChecked.constData()) != 0) {
        return saveFailure(causeOf(errno));
    }
    const std::optional<QVariantMap> back = readSettingsFile(checked, true);
    const bool holdsAll = back && back->keys() == values.keys() &&
                          std::all_of(values.keyBegin(), values.keyEnd(), [&](const QString &key) {
                              return sameStoredValue(back->value(key), values.value(key));
                          });
    if (!holdsAll) {
        return saveFailure({});
    }
    const int file = ::open(encodedChecked.constData(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return saveFailure(causeOf(errno));
    }
    const bool flushed = ::fsync(file) == 0;
    const int flushError = errno;
    ::close(file);
    if (!flushed) {
        return saveFailure(causeOf(flushError));
    }
    if (::rename(encodedChecked.constData(), QFile::encodeName(destination).constData()) != 0) {
        return saveFailure(causeOf(errno));
    }
    leftovers.paths.clear();
    // The new name survives a power cut once the folder is flushed (best effort: the file is in
    // place either way).
    const int folder =
        ::open(QFile::encodeName(target.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return std::nullopt;
}

bool UserDefaults::contains(const QString &key) const
{
    return m_store->values.contains(key);
}

std::optional<QVariant> UserDefaults::value(const QString &key) const
{
    const auto found = m_store->values.constFind(key);
    if (found == m_store->values.cend()) {
        return std::nullopt;
    }
    return *found;
}

bool UserDefaults::isTrue(const QString &key) const
{
    const std::optional<QVariant> stored = value(key);
    return stored && isBooleanTrue(*stored);
}

bool UserDefaults::isBooleanTrue(const QVariant &value)
{
    if (value.typeId() == QMetaType::Bool) {
        return value.toBool();
    }
    return value.typeId() == QMetaType::QString && value.toString() == QLatin1String("true");
}

void UserDefaults::setValue(const QString &key, const QVariant &value)
{
    if (!m_store->forgotten) {
        m_store->values.insert(key, value);
        m_store->changed = true;
        scheduleSync();
    }
}

void UserDefaults::remove(const QString &key)
{
    Store &store = *m_store;
    if (store.forgotten) {
        return;
    }
    // As QSettings does, a key also names the group of the keys below it.
    const QString group = key + QLatin1Char('/');
    for (auto entry = store.values.begin(); entry != store.values.end();) {
        if (entry.key() == key || entry.key().startsWith(group)) {
            entry = store.values.erase(entry);
            store.changed = true;
        } else {
            ++entry;
        }
    }
    scheduleSync();
}

void UserDefaults::removeAll()
{
    m_store->values.clear();
    QFile::remove(m_store->path);
    // What closes after this (the window saving its size, the last page) must not write the
    // file back: the preferences were forgotten because the app is being removed.
    m_store->forgotten = true;
    m_store->changed = false;
}

QVariantMap UserDefaults::snapshot() const
{
    // The store holds what it read and what it will write; a damaged file's keys were never taken.
    return m_store->forgotten ? QVariantMap() : m_store->values;
}

void UserDefaults::scheduleSync()
{
    Store &store = *m_store;
    if (store.syncScheduled) {
        return;
    }
    store.syncScheduled = true;
    // One write for all the changes of this turn of the event loop, checked, so that a failed
    // save is said while the user is there. The timer goes with the store.
    QTimer::singleShot(0, &store.timerOwner, [&store] {
        store.syncScheduled = false;
        store.sync();
    });
}

void UserDefaults::sync()
{
    m_store->sync();
}

void UserDefaults::Store::sync()
{
    if (!changed || forgotten) {
        return;
    }
    const std::optional<QString> failure = save();
    if (!failure) {
        changed = false;
        saveFailed = false;
        return;
    }
    // The values stay pending: the next change or sync tries again, and the old file is whole.
    if (saveFailed) {
        return; // said once until a save succeeds again
    }
    saveFailed = true;
    problem = failure;
    if (failureHandler) {
        failureHandler(*problem);
    }
}

} // namespace kiv

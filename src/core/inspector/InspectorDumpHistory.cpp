#include "core/inspector/InspectorDumpHistory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <QDir>
#include <QFile>
#include <nlohmann/json.hpp>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/FolderRemoval.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/SystemError.h"
#include "core/inspector/InspectorDumpLimits.h"

namespace kiv {

namespace {

constexpr int documentDepth = 36;
constexpr int schemaVersion = 1;
constexpr qsizetype mostScannedEntries = 502;
constexpr qsizetype mostRecoveryEntries = 8;
constexpr std::int64_t mostRecoveryBytes = 2'160'000;
constexpr std::int64_t largestMetadata = 100'000;
const QString temporaryPrefix = QStringLiteral(".write-");
// The folder view settings file a Linux file manager may leave in any folder it shows.
const QString fileManagerMetadata = QStringLiteral(".directory");

[[noreturn]] void fail(const char *sentence)
{
    throw KIVError(QString::fromUtf8(sentence));
}

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

bool isPrivateToUs(const struct stat &status)
{
    return status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

/// Creates the folder when missing and requires a real, private folder of ours.
void requirePrivateFolder(const QString &folder)
{
    KIVPaths::ensureDirectory(folder);
    struct stat status = {};
    if (::lstat(encoded(folder).constData(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        !isPrivateToUs(status)) {
        fail("The dump history folder must be a private directory owned by this account.");
    }
}

/// The folder and its parent (`inspector`), parent first.
void prepare(const QString &folder)
{
    requirePrivateFolder(QFileInfo(folder).path());
    requirePrivateFolder(folder);
}

QByteArray readPrivateFile(const QString &path)
{
    const FileDescriptor file(
        ::open(encoded(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.isOpen()) {
        fail("A saved dump record could not be opened safely.");
    }
    struct stat status = {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || !isPrivateToUs(status) ||
        status.st_size > InspectorDumpHistory::largestFile) {
        fail("A saved dump record has invalid permissions, type, or size.");
    }
    QByteArray bytes(static_cast<qsizetype>(status.st_size), Qt::Uninitialized);
    const ssize_t count = status.st_size == 0 ? 0 : ::read(file.get(), bytes.data(), bytes.size());
    if (count != status.st_size) {
        fail("A saved dump record changed while it was read.");
    }
    return bytes;
}

void writePrivate(const QByteArray &bytes, const QString &target)
{
    const QString folder = QFileInfo(target).path();
    const QString temporary =
        folder + QLatin1Char('/') + temporaryPrefix + StoredJson::uuid(QUuid::createUuid());
    FileDescriptor file(
        ::open(encoded(temporary).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.isOpen()) {
        fail("The dump history could not be saved.");
    }
    const ssize_t written = ::write(file.get(), bytes.constData(), static_cast<size_t>(bytes.size()));
    // The record becomes visible only through the link, after its bytes are on disk: a crash
    // before it leaves a temporary file the next opening sorts out, never a torn record.
    const bool committed = written == bytes.size() && ::fsync(file.get()) == 0 &&
                           ::link(encoded(temporary).constData(), encoded(target).constData()) == 0;
    file.reset();
    ::unlink(encoded(temporary).constData());
    if (!committed) {
        fail("The dump history could not be committed. Its existing files were preserved.");
    }
    FileCommit::flushFolder(folder); // the new name itself survives a power cut
}

QString recordPath(const QString &directory, const QUuid &id)
{
    return directory + QLatin1Char('/') + StoredJson::uuid(id) + QStringLiteral(".json");
}

QByteArray encodeDocument(const InspectorEvent &event)
{
    // Ordered, so that a value read back lists its keys as PHP sent them.
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    document["schemaVersion"] = schemaVersion;
    document["event"] = event;
    return QByteArray::fromStdString(document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

/// The event of a saved document; throws when it is not one this version wrote.
InspectorEvent decodeDocument(const QByteArray &bytes)
{
    const nlohmann::ordered_json document = nlohmann::ordered_json::parse(bytes.begin(), bytes.end());
    const nlohmann::ordered_json &version = document.at("schemaVersion");
    if (!version.is_number_integer() || version.get<std::int64_t>() != schemaVersion) {
        fail("This dump history was saved by an unsupported version of KIV.");
    }
    return inspectorEventFromJson(document.at("event"));
}

std::optional<QUuid> uuidOf(const QString &text)
{
    const QUuid id = QUuid::fromString(text);
    if (id.isNull() || text.size() != 36) {
        return std::nullopt;
    }
    return id;
}

void removeFolder(const QString &folder)
{
    if (!removeFolderTree(folder)) {
        fail("The saved dump history could not be deleted.");
    }
}

void quarantine(const QString &file, std::int64_t bytes, const QString &recovery)
{
    prepare(recovery);
    const QStringList entries = folderEntryNames(recovery, mostRecoveryEntries + 1);
    if (entries.size() >= mostRecoveryEntries) {
        fail("The recovery folder has reached its eight-file limit.");
    }
    std::int64_t total = bytes;
    for (const QString &entry : entries) {
        total += readPrivateFile(recovery + QLatin1Char('/') + entry).size();
    }
    if (total > mostRecoveryBytes) {
        fail("The recovery folder has reached its 2.16 MB limit.");
    }
    const QString name = QFileInfo(file).fileName() + QStringLiteral(".partial");
    if (::rename(encoded(file).constData(), encoded(recovery + QLatin1Char('/') + name).constData()) != 0) {
        throwSystemError(errno, file);
    }
}

struct Recovery
{
    std::optional<QString> notice;
    bool blocked = false;
};

/// Whether a left-over temporary file holds a whole document that can be put in place.
bool isCompleteDocument(const QByteArray &bytes, QUuid *id)
{
    if (!InspectorDumpLimits::validJSON(bytes, documentDepth)) {
        return false;
    }
    try {
        const InspectorEvent event = decodeDocument(bytes);
        if (!event.receivedAt().time().isValid()) {
            return false;
        }
        InspectorDumpLimits::validate(event.payload());
        *id = event.id();
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

/// Settles one left-over temporary file; true when it must be quarantined.
bool settleTemporaryFile(const QString &directory, const QString &path, const QByteArray &bytes)
{
    QUuid id;
    if (!isCompleteDocument(bytes, &id)) {
        return true;
    }
    const QString target = recordPath(directory, id);
    if (!entryExists(target)) {
        return ::rename(encoded(path).constData(), encoded(target).constData()) != 0;
    }
    try {
        if (readPrivateFile(target) != bytes) {
            return true;
        }
    } catch (const std::exception &) {
        return true;
    }
    return ::unlink(encoded(path).constData()) != 0;
}

Recovery recoverTemporaryFiles(const QString &directory, const QString &recovery)
{
    Recovery result;
    if (entryExists(recovery)) {
        prepare(recovery);
        if (!folderEntryNames(recovery, 1).isEmpty()) {
            result.notice =
                QStringLiteral("KIV preserved incomplete dump writes in its private recovery folder. "
                               "Previously saved events remain available.");
        }
    }
    const QStringList entries = folderEntryNames(directory, mostScannedEntries + 1);
    if (entries.size() > mostScannedEntries) {
        fail("The saved dump history contains too many files.");
    }
    for (const QString &name : entries) {
        const QString path = directory + QLatin1Char('/') + name;
        if (name == fileManagerMetadata) {
            struct stat status = {};
            if (::lstat(encoded(path).constData(), &status) != 0 || !S_ISREG(status.st_mode) ||
                status.st_uid != ::geteuid() || status.st_size > largestMetadata) {
                fail("The dump history contains unexpected file manager metadata.");
            }
            continue;
        }
        if (!name.startsWith(temporaryPrefix)) {
            continue;
        }
        if (!uuidOf(name.sliced(temporaryPrefix.size()))) {
            fail("The dump history contains an unknown temporary file.");
        }
        const QByteArray bytes = readPrivateFile(path);
        if (!settleTemporaryFile(directory, path, bytes)) {
            continue;
        }
        try {
            quarantine(path, bytes.size(), recovery);
            result.notice =
                QStringLiteral("KIV preserved an incomplete or conflicting dump write in its private "
                               "recovery folder. Previously saved events remain available.");
        } catch (const std::exception &error) {
            result.notice =
                QStringLiteral("Saved events remain available, but new history cannot be saved until "
                               "recovery files are cleared. An interrupted write was preserved. ") +
                describeError(error);
            result.blocked = true;
        }
    }
    return result;
}

} // namespace

InspectorDumpHistory::InspectorDumpHistory(QString directory, std::vector<Record> records, bool blocked)
    : m_directory(std::move(directory))
    , m_records(std::move(records))
    , m_blocked(blocked)
{}

QString InspectorDumpHistory::directory(const DataRoot &root)
{
    return root.inspectorDumps();
}

QString InspectorDumpHistory::recoveryDirectory(const DataRoot &root)
{
    return root.inspectorDumpsRecovery();
}

InspectorDumpHistory::Opened InspectorDumpHistory::open(const DataRoot &root)
{
    const QString folder = directory(root);
    try {
        prepare(folder);
        const Recovery recovery = recoverTemporaryFiles(folder, recoveryDirectory(root));
        QStringList names = folderEntryNames(folder);
        names.removeIf([](const QString &name) {
            return name == fileManagerMetadata || name.startsWith(temporaryPrefix);
        });
        if (names.size() > mostFiles) {
            fail("The saved dump history contains too many files.");
        }
        std::vector<std::pair<Record, InspectorEvent>> loaded;
        std::int64_t total = 0;
        for (const QString &name : names) {
            const std::optional<QUuid> id =
                name.endsWith(QLatin1String(".json")) ? uuidOf(name.chopped(5)) : std::nullopt;
            if (!id) {
                fail("The saved dump history contains an unknown file.");
            }
            const QByteArray bytes = readPrivateFile(folder + QLatin1Char('/') + name);
            total += bytes.size();
            if (total > mostBytes || !InspectorDumpLimits::validJSON(bytes, documentDepth)) {
                fail("The saved dump history exceeds its size or nesting limit.");
            }
            InspectorEvent event = decodeDocument(bytes);
            if (event.id() != *id || !event.receivedAt().time().isValid()) {
                fail("A saved dump record has an invalid identity or date.");
            }
            InspectorDumpLimits::validate(event.payload());
            loaded.emplace_back(Record{*id, event.receivedAt(), bytes.size()}, std::move(event));
        }
        std::stable_sort(loaded.begin(), loaded.end(), [](const auto &first, const auto &second) {
            return first.first.date.time() > second.first.date.time();
        });
        std::vector<Record> records;
        Opened opened;
        for (auto &[record, event] : loaded) {
            records.push_back(record);
            opened.events.push_back(std::move(event));
        }
        opened.store.reset(new InspectorDumpHistory(folder, std::move(records), recovery.blocked));
        opened.error = recovery.notice;
        return opened;
    } catch (const std::exception &error) {
        Opened opened;
        opened.store.reset(new InspectorDumpHistory(folder, {}, true));
        opened.error =
            QStringLiteral("Saved dump history could not be read and was preserved. New events remain "
                           "in memory until you clear the saved history. ") +
            describeError(error);
        return opened;
    }
}

QCoro::Task<> InspectorDumpHistory::append(InspectorEvent event)
{
    auto work = [self = shared_from_this(), event = std::move(event)] { self->appendNow(event); };
    co_await runInBackground(std::move(work));
}

QCoro::Task<> InspectorDumpHistory::clear()
{
    auto work = [self = shared_from_this()] { self->clearNow(); };
    co_await runInBackground(std::move(work));
}

void InspectorDumpHistory::appendNow(const InspectorEvent &event)
{
    const std::lock_guard lock(m_mutex);
    if (m_blocked) {
        fail("Saved dump history is unavailable. Its existing files were preserved; clear history to start a "
             "new store.");
    }
    try {
        prepare(m_directory);
        InspectorDumpLimits::validate(event.payload());
        const QByteArray bytes = encodeDocument(event);
        if (bytes.size() > largestFile || !InspectorDumpLimits::validJSON(bytes, documentDepth)) {
            fail("This event exceeds the saved-history limit.");
        }
        std::int64_t total = 0;
        for (const Record &record : m_records) {
            total += record.bytes;
        }
        while (!m_records.empty() &&
               (m_records.size() >= std::size_t(mostFiles) || total + bytes.size() > mostBytes)) {
            const Record oldest = m_records.back();
            m_records.pop_back();
            total -= oldest.bytes;
            if (::unlink(encoded(recordPath(m_directory, oldest.id)).constData()) != 0 && errno != ENOENT) {
                throwSystemError(errno, recordPath(m_directory, oldest.id));
            }
        }
        writePrivate(bytes, recordPath(m_directory, event.id()));
        m_records.insert(m_records.begin(), Record{event.id(), event.receivedAt(), bytes.size()});
    } catch (...) {
        m_blocked = true;
        throw;
    }
}

void InspectorDumpHistory::clearNow()
{
    const std::lock_guard lock(m_mutex);
    prepare(m_directory);
    const QString recovery = QFileInfo(m_directory).path() + QStringLiteral("/dumps-recovery");
    const bool hasRecovery = entryExists(recovery);
    if (hasRecovery) {
        prepare(recovery);
    }
    removeFolder(m_directory);
    if (hasRecovery) {
        removeFolder(recovery);
    }
    prepare(m_directory);
    m_records.clear();
    m_blocked = false;
}

bool InspectorDumpHistory::isBlocked() const
{
    const std::lock_guard lock(m_mutex);
    return m_blocked;
}

std::vector<InspectorDumpHistory::Record> InspectorDumpHistory::records() const
{
    const std::lock_guard lock(m_mutex);
    return m_records;
}

} // namespace kiv

#include "core/services/engines/ServiceRuntimeMigrationStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLocale>
#include <QUuid>

#include "core/foundation/FileCommit.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/FolderRemoval.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/SystemError.h"
#include "core/packages/services/PrebuiltServicePackage.h"
#include "core/services/engines/ServiceEngine.h"
#include "core/services/instances/ServiceDataSafety.h"

namespace kiv::ServiceRuntimeMigrationStore {

using namespace Qt::StringLiterals;

namespace {

const QString invalidRecord =
    u"The saved service runtime record is invalid. Its database was left untouched."_s;
const QString backupReplaced = u"The private runtime backup folder was replaced. KIV left it untouched."_s;
constexpr qint64 largestEngineRecord = 65'536;

const char *phaseName(Phase phase)
{
    switch (phase) {
    case Phase::prepared:
        return "prepared";
    case Phase::testing:
        return "testing";
    case Phase::committed:
        return "committed";
    case Phase::rolledBack:
        break;
    }
    return "rolledBack";
}

QString archivesOf(const QString &folder)
{
    return folder + u"/runtime-migrations"_s;
}

QString archiveOf(const QString &folder, const QString &id)
{
    return archivesOf(folder) + u'/' + id;
}

bool exists(const QString &path)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
}

/// A real folder, not a link: the backup folders are only ever used through their own names.
void requireDirectory(const QString &path)
{
    struct stat status = {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
        throwSystemError(errno, path);
    }
    if (!S_ISDIR(status.st_mode)) {
        throw KIVError(backupReplaced);
    }
}

/// `runtime-migrations/<id>/`, both levels owner-only; a new one never reuses an existing folder.
QString createArchive(const QString &folder, const QString &id)
{
    const QString archives = archivesOf(folder);
    if (!exists(archives) && ::mkdir(QFile::encodeName(archives).constData(), 0700) != 0) {
        throwSystemError(errno, archives);
    }
    requireDirectory(archives);
    const QString archive = archiveOf(folder, id);
    if (::mkdir(QFile::encodeName(archive).constData(), 0700) != 0) {
        throwSystemError(errno, archive);
    }
    requireDirectory(archive);
    return archive;
}

/// A whole regular file of at most `maximum` bytes, never through a link.
QByteArray boundedData(const QString &path, qint64 maximum)
{
    struct stat status = {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
        throwSystemError(errno, path);
    }
    if (!S_ISREG(status.st_mode) || status.st_size > maximum) {
        throw KIVError(invalidRecord);
    }
    const FileDescriptor file(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.isOpen()) {
        throwSystemError(errno, path);
    }
    QByteArray bytes(maximum + 1, Qt::Uninitialized);
    qsizetype filled = 0;
    while (filled < bytes.size()) {
        const qsizetype read = file.readSome(bytes.data() + filled, bytes.size() - filled, path);
        if (read == 0) {
            break;
        }
        filled += read;
    }
    if (filled > maximum) {
        throw KIVError(u"The saved service runtime record is too large."_s);
    }
    bytes.truncate(filled);
    return bytes;
}

/// A real folder with nothing in it, not even hidden entries.
bool isEmptyFolder(const QString &path)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode) &&
           folderEntryNames(path, 1).isEmpty();
}

void move(const QString &from, const QString &to)
{
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
        throwSystemError(errno, from);
    }
}

/// Removes the archives of earlier attempts, all of them finished, except `kept`. A folder that
/// cannot be removed stays: the space matters less than the attempt itself.
void removeArchivesExcept(const QString &folder, const std::optional<QString> &kept)
{
    const QString archives = archivesOf(folder);
    struct stat status = {};
    if (::lstat(QFile::encodeName(archives).constData(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return;
    }
    try {
        for (const QString &name : folderEntryNames(archives)) {
            if (name != kept) {
                removeFolderTree(archives + u'/' + name);
            }
        }
    } catch (const std::exception &) {
    }
}

/// Refuses an upgrade whose private copy would not fit on the data's volume.
void requireRoomForCopy(const QString &folder, std::int64_t needed)
{
    struct statvfs volume = {};
    if (::statvfs(QFile::encodeName(folder).constData(), &volume) != 0) {
        throwSystemError(errno, folder);
    }
    const auto available =
        static_cast<std::int64_t>(volume.f_bavail) * static_cast<std::int64_t>(volume.f_frsize);
    if (available < needed) {
        throw KIVError(u"This upgrade needs about "_s + sizeText(needed) +
                       u" of free space for a private copy of the database, but only "_s +
                       sizeText(available) + u" are free. KIV kept the existing runtime and database."_s);
    }
}

void writeJournal(const Journal &journal, const QString &folder)
{
    ServiceRuntimeRecordStore::write(nlohmann::json(journal), journalName, folder);
}

bool hasEngineRecord(ServiceKind kind)
{
    return kind == ServiceKind::mysql || kind == ServiceKind::mariaDB || kind == ServiceKind::postgresql ||
           kind == ServiceKind::mongodb;
}

/// The engine record's line of a target: the package line, except that MongoDB's data format
/// follows its major release alone.
QString engineLine(const ServiceRuntimeBinding &target)
{
    if (target.kind == ServiceKind::mongodb) {
        return target.version.split(u'.', Qt::SkipEmptyParts).value(0);
    }
    return target.compatibilityLine;
}

} // namespace

void to_json(nlohmann::json &json, const Journal &journal)
{
    json = nlohmann::json{
        {"id", journal.id},
        {"source", journal.source},
        {"target", journal.target},
        {"originalDataIdentity",
         {{"device", journal.originalDataIdentity.device}, {"inode", journal.originalDataIdentity.inode}}},
        {"phase", phaseName(journal.phase)}};
    if (journal.originalEngine) {
        json["originalEngine"] = journal.originalEngine->toBase64().toStdString();
    }
}

void from_json(const nlohmann::json &json, Journal &journal)
{
    const QUuid id = StoredJson::uuidFrom(json.at("id").get<QString>());
    if (id.isNull()) {
        throw KIVError(invalidRecord);
    }
    journal.id = StoredJson::uuid(id);
    journal.source = json.at("source").get<ServiceRuntimeBinding>();
    journal.target = json.at("target").get<ServiceRuntimeBinding>();
    journal.originalEngine.reset();
    if (const auto engine = json.find("originalEngine"); engine != json.end() && !engine->is_null()) {
        const std::string text = engine->get<std::string>();
        const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(text),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            throw KIVError(invalidRecord);
        }
        journal.originalEngine = *decoded;
    }
    const nlohmann::json &identity = json.at("originalDataIdentity");
    journal.originalDataIdentity = {identity.at("device").get<std::uint64_t>(),
                                    identity.at("inode").get<std::uint64_t>()};
    const std::string phase = json.at("phase").get<std::string>();
    for (const Phase candidate : {Phase::prepared, Phase::testing, Phase::committed, Phase::rolledBack}) {
        if (phase == phaseName(candidate)) {
            journal.phase = candidate;
            return;
        }
    }
    throw KIVError(invalidRecord);
}

void to_json(nlohmann::json &json, const Failure &failure)
{
    json = nlohmann::json{{"message", failure.message}, {"occurredAt", StoredJson::date(failure.occurredAt)}};
}

void from_json(const nlohmann::json &json, Failure &failure)
{
    failure.message = json.at("message").get<QString>();
    failure.occurredAt = StoredJson::dateFrom(json.at("occurredAt").get<double>());
}

std::optional<Journal> readJournal(const QString &instanceFolder)
{
    const auto record = ServiceRuntimeRecordStore::read(journalName, instanceFolder);
    return record ? std::optional<Journal>(record->get<Journal>()) : std::nullopt;
}

void writeFailure(const QString &message, const QString &instanceFolder)
{
    ServiceRuntimeRecordStore::write(nlohmann::json(Failure{message, QDateTime::currentDateTimeUtc()}),
                                     failureName, instanceFolder);
}

void clearFailure(const QString &instanceFolder)
{
    const QByteArray path = QFile::encodeName(instanceFolder + u'/' + failureName);
    if (::unlink(path.constData()) != 0 && errno != ENOENT) {
        throwSystemError(errno, instanceFolder + u'/' + failureName);
    }
}

bool hasData(const QString &instanceFolder)
{
    if (!ServiceDataSafety::validateManagedDirectories(instanceFolder)) {
        return false;
    }
    QStringList names = folderEntryNames(instanceFolder + u"/data"_s);
    names.removeAll(u".DS_Store"_s);
    return !names.isEmpty();
}

DirectoryIdentity directoryIdentity(const QString &path)
{
    requireDirectory(path);
    struct stat status = {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
        throw KIVError(u"The database folder could not be identified safely."_s);
    }
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

std::int64_t dataSize(const QString &instanceFolder)
{
    std::int64_t total = 0;
    QDirIterator entries(instanceFolder + u"/data"_s,
                         QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        struct stat status = {};
        if (::lstat(QFile::encodeName(entries.next()).constData(), &status) == 0 && S_ISREG(status.st_mode)) {
            total += status.st_size;
        }
    }
    return total;
}

QString sizeText(std::int64_t bytes)
{
    return QLocale::c().formattedDataSize(bytes, bytes < 1'000'000'000 ? 0 : 1, QLocale::DataSizeSIFormat);
}

QString sha256(const QString &path, const CancellationToken &cancel)
{
    const FileDescriptor file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status = {};
    if (!file.isOpen() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        throw KIVError(u"The recorded service runtime is not a regular executable."_s);
    }
    Sha256 hash;
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    while (true) {
        const qsizetype read = file.readSome(buffer.data(), buffer.size(), path);
        if (read == 0) {
            break;
        }
        cancel.throwIfCancelled();
        hash.add(QByteArrayView(buffer.constData(), read));
    }
    return QString::fromLatin1(hash.finish().toHex());
}

Journal prepare(const QString &instanceFolder, const ServiceRuntimeBinding &source,
                const ServiceRuntimeBinding &target, const CancellationToken &cancel, const CopyStep &copy)
{
    ServiceRuntimeCompatibility::requireCompatible(source, target);
    ServiceDataSafety::validateManagedDirectories(instanceFolder);
    const std::optional<Journal> existing = readJournal(instanceFolder);
    if (existing && existing->isUnfinished()) {
        throw KIVError(u"Finish recovering the interrupted runtime upgrade before trying again."_s);
    }
    const QString data = instanceFolder + u"/data"_s;
    ServiceDataSafety::validateSnapshotSource(data);
    // Every earlier attempt is finished; only the copy from before the last committed one is good.
    removeArchivesExcept(instanceFolder, existing && existing->phase == Phase::committed
                                             ? std::optional<QString>(existing->id)
                                             : std::nullopt);
    requireRoomForCopy(instanceFolder, dataSize(instanceFolder));
    const QString id = StoredJson::uuid(QUuid::createUuid());
    const QString archive = createArchive(instanceFolder, id);
    try {
        cancel.throwIfCancelled();
        const QString candidate = archive + u"/candidate-data"_s;
        if (copy) {
            copy(data, candidate);
        } else {
            ServiceDataSafety::copyTree(data, candidate);
        }
        ServiceDataSafety::validateSnapshotSource(candidate);
        cancel.throwIfCancelled();
        Journal journal{.id = id,
                        .source = source,
                        .target = target,
                        .originalEngine = std::nullopt,
                        .originalDataIdentity = {},
                        .phase = Phase::prepared};
        const QString engine = instanceFolder + u'/' + ServiceEngine::recordName;
        if (exists(engine)) {
            journal.originalEngine = boundedData(engine, largestEngineRecord);
        }
        journal.originalDataIdentity = directoryIdentity(data);
        writeJournal(journal, instanceFolder);
        return journal;
    } catch (...) {
        // The archive goes only when no journal names it: a journal that was written (and then,
        // say, failed to report) must keep the copy it points to.
        bool named = false;
        try {
            const auto written = readJournal(instanceFolder);
            named = written && written->id == id;
        } catch (...) {
        }
        if (!named) {
            removeFolderTree(archive);
        }
        throw;
    }
}

Journal activate(Journal journal, const QString &instanceFolder)
{
    const auto stored = readJournal(instanceFolder);
    if (!stored || *stored != journal || stored->phase != Phase::prepared) {
        throw KIVError(u"The runtime upgrade changed before its data could be activated."_s);
    }
    ServiceDataSafety::validateManagedDirectories(instanceFolder);
    const QString archive = archiveOf(instanceFolder, journal.id);
    requireDirectory(archivesOf(instanceFolder));
    requireDirectory(archive);
    ServiceDataSafety::validateSnapshotSource(archive + u"/candidate-data"_s);
    const QString data = instanceFolder + u"/data"_s;
    if (directoryIdentity(data) != journal.originalDataIdentity) {
        throw KIVError(
            u"The database folder changed before the runtime upgrade. Its data was left untouched."_s);
    }
    move(data, archive + u"/original-data"_s);
    move(archive + u"/candidate-data"_s, data);
    journal.phase = Phase::testing;
    writeJournal(journal, instanceFolder);
    return journal;
}

void commit(Journal journal, const QString &instanceFolder)
{
    const auto stored = readJournal(instanceFolder);
    if (!stored || *stored != journal || stored->phase != Phase::testing) {
        throw KIVError(u"The runtime upgrade changed before it could be committed."_s);
    }
    ServiceRuntimeRecordStore::write(nlohmann::json(journal.target), ServiceRuntimeRecordStore::bindingName,
                                     instanceFolder);
    ServiceRuntimeRecordStore::write(
        nlohmann::json{{"schemaVersion", ServiceRuntimeRecordStore::policySchemaVersion}},
        ServiceRuntimeRecordStore::policyName, instanceFolder);
    if (hasEngineRecord(journal.target.kind)) {
        const ServiceEngine::Record engine{journal.target.kind, journal.target.version,
                                           engineLine(journal.target)};
        ServiceRuntimeRecordStore::write(nlohmann::json(engine), ServiceEngine::recordName, instanceFolder);
    }
    journal.phase = Phase::committed;
    clearFailure(instanceFolder);
    writeJournal(journal, instanceFolder);
    removeArchivesExcept(instanceFolder, journal.id);
}

void rollback(const QString &instanceFolder)
{
    std::optional<Journal> journal = readJournal(instanceFolder);
    if (!journal || !journal->isUnfinished()) {
        return;
    }
    ServiceDataSafety::validateManagedDirectories(instanceFolder);
    const QString archive = archiveOf(instanceFolder, journal->id);
    requireDirectory(archivesOf(instanceFolder));
    requireDirectory(archive);
    const QString data = instanceFolder + u"/data"_s;
    const QString original = archive + u"/original-data"_s;
    if (exists(original)) {
        ServiceDataSafety::validateSnapshotSource(original);
        if (directoryIdentity(original) != journal->originalDataIdentity) {
            throw KIVError(u"The original runtime backup changed. KIV left all database files untouched for "
                           u"recovery."_s);
        }
        // Stopped between activation's two moves, the start made a fresh, empty data folder before
        // this recovery: there is no tried data to keep aside.
        if (exists(data) && !isEmptyFolder(data)) {
            move(data, archive + u"/failed-data-"_s + StoredJson::uuid(QUuid::createUuid()));
        } else if (exists(data) && ::rmdir(QFile::encodeName(data).constData()) != 0) {
            throwSystemError(errno, data);
        }
        move(original, data);
    } else {
        // Activation never moved it, or this rollback already put it back before it stopped.
        std::optional<DirectoryIdentity> current;
        try {
            current = directoryIdentity(data);
        } catch (const std::exception &) {
        }
        if (current != journal->originalDataIdentity) {
            throw KIVError(
                u"The original runtime backup is unavailable. KIV left all database files untouched "
                u"for recovery."_s);
        }
    }
    const QString engine = instanceFolder + u'/' + ServiceEngine::recordName;
    if (journal->originalEngine) {
        FileCommit::writeAtomically(engine, *journal->originalEngine, 0600);
    } else if (::unlink(QFile::encodeName(engine).constData()) != 0 && errno != ENOENT) {
        throwSystemError(errno, engine);
    }
    ServiceRuntimeRecordStore::write(nlohmann::json(journal->source), ServiceRuntimeRecordStore::bindingName,
                                     instanceFolder);
    journal->phase = Phase::rolledBack;
    writeJournal(*journal, instanceFolder);
}

} // namespace kiv::ServiceRuntimeMigrationStore

namespace kiv::ServiceRuntimeCompatibility {

void requireCompatible(const ServiceRuntimeBinding &source, const ServiceRuntimeBinding &target)
{
    if (source.kind != target.kind || source.compatibilityLine.isEmpty() ||
        source.compatibilityLine != target.compatibilityLine ||
        PrebuiltServiceDownload::compareVersions(target.version, source.version) ==
            std::weak_ordering::less) {
        throw KIVError(QStringLiteral("A compatible standalone ") + title(source.kind) +
                       QStringLiteral(" runtime at least as new as ") + source.version +
                       QStringLiteral(" is not available. KIV kept the existing runtime and database."));
    }
}

} // namespace kiv::ServiceRuntimeCompatibility

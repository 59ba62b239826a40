#include "core/serving/ProgramCheckMemory.h"

#include <sys/stat.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include "core/foundation/CanonicalPath.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/StoredJson.h"

namespace kiv {

namespace {

/// Input files larger than this are not digested; their check simply runs every time.
constexpr qint64 largestInputFile = 2'000'000;
/// A start's checks are few and their keys stable, so only a stream of changed configurations
/// could fill the memory; it then starts afresh.
constexpr std::size_t mostRemembered = 512;

const QString freshFolderMark = QStringLiteral("\037fresh-folder\037");

/// The store's layout and the way its keys are made (2: each input file and folder goes into a
/// key by its own digest); a store of another one is ignored.
constexpr int storeFormat = 2;
/// A check's answer larger than this (standard output and error together) is remembered for the
/// process only, which keeps the store small however much a program prints.
constexpr qsizetype largestStoredAnswer = 16'000;
/// Far above what the most remembered checks with the largest stored answers need.
constexpr std::int64_t largestStore = 20'000'000;
/// Up to this many bytes a digest goes through Qt's SHA-256 rather than OpenSSL's; see
/// InputDigest.
constexpr qsizetype largestShortDigest = 64 * 1024;

/// The SHA-256 of a check's key or of a store. What is digested is nearly always short (a command
/// line, an environment, a few configuration files, a store of a few answers), and the launch's
/// one check (Composer's version) would otherwise be what loads and initialises OpenSSL, 2 MB of
/// the idle app for a few kB of text. Short input goes through Qt's code; past
/// `largestShortDigest` bytes OpenSSL, several times faster per byte, takes over. Both give the
/// same digest, so keys and stores made before stay valid.
class InputDigest
{
public:
    void add(QByteArrayView bytes)
    {
        if (!m_long && m_short.size() + bytes.size() > largestShortDigest) {
            m_long = std::make_unique<Sha256>();
            m_long->add(m_short);
            m_short = QByteArray();
        }
        if (m_long) {
            m_long->add(bytes);
        } else {
            m_short.append(bytes);
        }
    }
    QByteArray finish() { return m_long ? m_long->finish() : Sha256::textDigest(m_short); }

    static QByteArray of(QByteArrayView bytes)
    {
        InputDigest digest;
        digest.add(bytes);
        return digest.finish();
    }

private:
    QByteArray m_short;
    std::unique_ptr<Sha256> m_long;
};

nlohmann::json storedChecks(const std::map<QByteArray, ProcessResult> &passed)
{
    nlohmann::json checks = nlohmann::json::array();
    for (const auto &[key, result] : passed) {
        if (result.stdout.size() + result.stderr.size() > largestStoredAnswer) {
            continue;
        }
        checks.push_back({{"key", QString::fromLatin1(key.toHex())},
                          {"exitCode", result.exitCode},
                          {"signal", result.signal},
                          {"stdout", result.stdout},
                          {"stderr", result.stderr}});
    }
    return checks;
}

/// The digest a store carries of its own checks, so that a store damaged in a way that still
/// parses is not believed.
QString storeDigest(const nlohmann::json &checks)
{
    return QString::fromLatin1(InputDigest::of(QByteArray::fromStdString(checks.dump())).toHex());
}

/// The checks of a store; throws on anything not in the expected form.
std::map<QByteArray, ProcessResult> checksFrom(const nlohmann::json &store)
{
    if (store.at("format").get<int>() != storeFormat) {
        throw std::runtime_error("another store format");
    }
    const nlohmann::json &checks = store.at("checks");
    if (store.at("digest").get<QString>() != storeDigest(checks)) {
        throw std::runtime_error("the store does not match its digest");
    }
    std::map<QByteArray, ProcessResult> passed;
    for (const nlohmann::json &check : checks) {
        const QByteArray key = QByteArray::fromHex(check.at("key").get<QString>().toLatin1());
        if (key.size() != 32) {
            throw std::runtime_error("a damaged key");
        }
        passed.insert_or_assign(key, ProcessResult{.exitCode = check.at("exitCode").get<std::int32_t>(),
                                                   .stdout = check.at("stdout").get<QString>(),
                                                   .stderr = check.at("stderr").get<QString>(),
                                                   .signal = check.at("signal").get<std::int32_t>()});
    }
    return passed;
}

/// One input file as read for a key.
struct FileRead
{
    enum class State
    {
        missing,
        unreadable,
        read
    };
    State state = State::missing;
    QByteArray bytes;
};

FileRead readFile(const QString &path)
{
    QFile file(path);
    if (!file.exists()) {
        return {};
    }
    if (!file.open(QIODevice::ReadOnly) || file.size() > largestInputFile) {
        return {FileRead::State::unreadable, {}};
    }
    QByteArray bytes = file.read(largestInputFile + 1);
    if (bytes.size() > largestInputFile || file.error() != QFileDevice::NoError) {
        return {FileRead::State::unreadable, {}};
    }
    return {FileRead::State::read, std::move(bytes)};
}

struct FolderEntry
{
    QString name;
    bool isFile = false;
};

/// The sorted names of the entries of the folder at `path`.
QStringList entryNames(const QString &path)
{
    return QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                QDir::Name);
}

/// The status of the entry at `path`, links followed; none when there is none to read.
std::optional<struct stat> statusOf(const QString &path)
{
    struct stat status = {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0) {
        return std::nullopt;
    }
    return status;
}

/// Device, inode, size, modification and status-change times of an entry.
using InputIdentity = std::array<std::int64_t, 7>;

InputIdentity identityOf(const struct stat &status)
{
    return {
        static_cast<std::int64_t>(status.st_dev),          static_cast<std::int64_t>(status.st_ino),
        static_cast<std::int64_t>(status.st_size),         static_cast<std::int64_t>(status.st_mtim.tv_sec),
        static_cast<std::int64_t>(status.st_mtim.tv_nsec), static_cast<std::int64_t>(status.st_ctim.tv_sec),
        static_cast<std::int64_t>(status.st_ctim.tv_nsec)};
}

/// What one look at an entry saw: whether it was there, a file or a folder, and for those its
/// identity. An input made of such looks is unchanged while every look sees the same again.
struct Seen
{
    QString path;
    bool exists = false;
    bool regular = false;
    bool directory = false;
    InputIdentity identity{};
};

Seen seenAs(const QString &path, const std::optional<struct stat> &status)
{
    Seen seen{.path = path};
    if (status) {
        seen.exists = true;
        seen.regular = S_ISREG(status->st_mode);
        seen.directory = S_ISDIR(status->st_mode);
        if (seen.regular || seen.directory) {
            seen.identity = identityOf(*status);
        }
    }
    return seen;
}

bool sameLook(const Seen &one, const Seen &other)
{
    return one.exists == other.exists && one.regular == other.regular && one.directory == other.directory &&
           one.identity == other.identity;
}

/// Whether every look in `seen` sees the same again now.
bool seenAgain(const std::vector<Seen> &seen)
{
    return std::ranges::all_of(seen, [](const Seen &before) {
        return sameLook(seenAs(before.path, statusOf(before.path)), before);
    });
}

/// The entries `names` of the folder at `path`, each asked whether it is a file now: a link
/// among them may lead elsewhere than when the names were listed. Each look goes to `seen`.
std::vector<FolderEntry> entriesOf(const QString &path, const QStringList &names,
                                   std::vector<Seen> *seen = nullptr)
{
    std::vector<FolderEntry> entries;
    for (const QString &name : names) {
        const QString entry = path + QLatin1Char('/') + name;
        const std::optional<struct stat> status = statusOf(entry);
        entries.push_back({name, status && S_ISREG(status->st_mode)});
        if (seen) {
            seen->push_back(seenAs(entry, status));
        }
    }
    return entries;
}

/// The sorted entries of the folder at `path`; none when it does not exist.
std::optional<std::vector<FolderEntry>> listFolder(const QString &path)
{
    const std::optional<struct stat> status = statusOf(path);
    if (!status || !S_ISDIR(status->st_mode)) {
        return std::nullopt;
    }
    return entriesOf(path, entryNames(path));
}

enum class InputKind
{
    file,
    folder
};

std::chrono::nanoseconds sinceEpoch(const timespec &time)
{
    return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
}

/// The clock the kernel stamps files with: a change made after this reading carries a later time.
std::chrono::nanoseconds fileClockNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return sinceEpoch(now);
}

/// How long after its last change an input is read again every time, while a later change could
/// still carry the same times. Times with a part below the second come from a file system that
/// keeps them finely (to the nanosecond, or to 10 ms at the coarsest): longer than that step and
/// than the kernel's file clock takes to move on. Whole seconds may come from one that keeps them
/// to the second or two.
constexpr std::chrono::milliseconds fineSettling(20);
constexpr std::chrono::seconds wholeSecondSettling(2);

/// The settled inputs' texts and listings are kept up to this size in all; past it they are
/// dropped and read again.
constexpr qsizetype largestSettledInputs = 8'000'000;

/// The looks an input's reads took, and whether everything they read had settled.
struct Looks
{
    std::vector<Seen> seen;
    bool settled = true;

    void add(const Looks &other)
    {
        seen.insert(seen.end(), other.seen.begin(), other.seen.end());
        settled = settled && other.settled;
    }
};

} // namespace

struct ProgramCheckMemory::SettledInputs
{
    struct File
    {
        InputIdentity identity;
        QByteArray bytes;
    };
    struct Folder
    {
        InputIdentity identity;
        QStringList names;
    };
    /// What a key is fed for one input with no fresh folder, its digest, and the looks it was
    /// made of.
    struct Record
    {
        std::vector<Seen> seen;
        QByteArray plain;
        QByteArray digest;
    };
    using RecordKey = std::pair<InputKind, QString>;

    std::map<QString, File> files;
    std::map<QString, Folder> folders;
    std::map<RecordKey, Record> records;
    qsizetype size = 0;

    /// Whether an entry last changed long enough before `now` that any later change shows in
    /// its times.
    static bool hasSettled(const struct stat &status, std::chrono::nanoseconds now)
    {
        const std::chrono::nanoseconds changed =
            std::max(sinceEpoch(status.st_mtim), sinceEpoch(status.st_ctim));
        const bool fine = status.st_mtim.tv_nsec != 0 || status.st_ctim.tv_nsec != 0;
        return now - changed > (fine ? std::chrono::nanoseconds(fineSettling) : wholeSecondSettling);
    }

    void keep(qsizetype bytes)
    {
        if (size + bytes > largestSettledInputs) {
            files.clear();
            folders.clear();
            records.clear();
            size = 0;
        }
        size += bytes;
    }

    FileRead file(const QString &path, Looks &looks)
    {
        const std::chrono::nanoseconds now = fileClockNow();
        const std::optional<struct stat> status = statusOf(path);
        looks.seen.push_back(seenAs(path, status));
        if (!status || !S_ISREG(status->st_mode)) {
            files.erase(path);
            looks.settled = looks.settled && !status;
            return readFile(path);
        }
        const InputIdentity identity = identityOf(*status);
        if (const auto found = files.find(path); found != files.end() && found->second.identity == identity) {
            return {FileRead::State::read, found->second.bytes};
        }
        files.erase(path);
        FileRead read = readFile(path);
        if (read.state == FileRead::State::read && hasSettled(*status, now)) {
            keep(read.bytes.size() + path.size() * 2);
            files.emplace(path, File{identity, read.bytes});
        } else {
            looks.settled = false;
        }
        return read;
    }

    std::optional<std::vector<FolderEntry>> folder(const QString &path, Looks &looks)
    {
        const std::chrono::nanoseconds now = fileClockNow();
        const std::optional<struct stat> status = statusOf(path);
        looks.seen.push_back(seenAs(path, status));
        if (!status || !S_ISDIR(status->st_mode)) {
            folders.erase(path);
            return std::nullopt;
        }
        const InputIdentity identity = identityOf(*status);
        QStringList names;
        if (const auto found = folders.find(path);
            found != folders.end() && found->second.identity == identity) {
            names = found->second.names;
        } else {
            folders.erase(path);
            names = entryNames(path);
            if (hasSettled(*status, now)) {
                keep(path.size() * 2 + std::accumulate(names.cbegin(), names.cend(), qsizetype(0),
                                                       [](qsizetype sum, const QString &name) {
                                                           return sum + name.size() * 2;
                                                       }));
                folders.emplace(path, Folder{identity, names});
            } else {
                looks.settled = false;
            }
        }
        return entriesOf(path, names, &looks.seen);
    }

    /// The record kept for `key`, while everything it was made of looks the same again.
    const Record *record(const RecordKey &key)
    {
        const auto found = records.find(key);
        if (found == records.end()) {
            return nullptr;
        }
        if (!seenAgain(found->second.seen)) {
            records.erase(found);
            return nullptr;
        }
        return &found->second;
    }

    void keepRecord(const RecordKey &key, Looks looks, const QByteArray &plain, const QByteArray &digest)
    {
        if (!looks.settled) {
            return;
        }
        // An entry seen twice is looked at once; seen changing in between, nothing is kept.
        std::map<QString, const Seen *> byPath;
        std::vector<Seen> once;
        for (const Seen &seen : looks.seen) {
            const auto [found, added] = byPath.emplace(seen.path, &seen);
            if (added) {
                once.push_back(seen);
            } else if (!sameLook(*found->second, seen)) {
                return;
            }
        }
        looks.seen = std::move(once);
        keep(std::accumulate(looks.seen.cbegin(), looks.seen.cend(), plain.size() + digest.size(),
                             [](qsizetype sum, const Seen &seen) {
                                 return sum + seen.path.size() * 2 + qsizetype(sizeof(Seen));
                             }));
        records.insert_or_assign(key, Record{std::move(looks.seen), plain, digest});
    }
};

struct ProgramCheckMemory::InputReads
{
    /// None: every input is read from its file.
    SettledInputs *settled = nullptr;
    std::map<QString, std::pair<FileRead, Looks>> files;
    std::map<QString, std::pair<std::optional<std::vector<FolderEntry>>, Looks>> folders;
    std::optional<EnvironmentMap> process;
    using Kind = InputKind;
    /// The digest a key is fed for one input file or folder with one fresh folder; none when the
    /// input could not be read whole.
    std::map<std::tuple<Kind, QString, QString>, std::optional<QByteArray>> records;
    /// The inputs' records with no fresh folder and their digests, each made or looked up in the
    /// settled inputs once for all the fresh folders of the keys.
    std::map<std::pair<InputKind, QString>, std::optional<std::pair<QByteArray, QByteArray>>> plainRecords;
    /// While the digest of one input is made over settled reads: the looks its reads take.
    Looks *looking = nullptr;

    const FileRead &file(const QString &path)
    {
        return kept(files, path,
                    [&](Looks &looks) { return settled ? settled->file(path, looks) : readFile(path); });
    }
    const std::optional<std::vector<FolderEntry>> &folder(const QString &path)
    {
        return kept(folders, path,
                    [&](Looks &looks) { return settled ? settled->folder(path, looks) : listFolder(path); });
    }
    /// What this start read at `path`, read by `read` the first time; its looks go to `looking`.
    template <typename Value, typename Read>
    const Value &kept(std::map<QString, std::pair<Value, Looks>> &reads, const QString &path,
                      const Read &read)
    {
        auto found = reads.find(path);
        if (found == reads.end()) {
            Looks looks;
            Value value = read(looks);
            found = reads.emplace(path, std::pair(std::move(value), std::move(looks))).first;
        }
        if (looking) {
            looking->add(found->second.second);
        }
        return found->second.first;
    }
    const EnvironmentMap &processEnvironment()
    {
        if (!process) {
            process = KIVPaths::processEnvironment();
        }
        return *process;
    }
};

namespace {

class KeyWriter
{
public:
    /// `reads` keeps what was read for other keys; none: every input is read here. With a
    /// `record`, what would be digested is kept there instead.
    KeyWriter(QString freshFolder, ProgramCheckMemory::InputReads *reads, QByteArray *record = nullptr)
        : m_freshFolder(std::move(freshFolder))
        , m_reads(reads)
        , m_record(record)
    {}

    void addText(QString text)
    {
        if (!m_freshFolder.isEmpty()) {
            text.replace(m_freshFolder, freshFolderMark);
        }
        addBytes(text.toUtf8());
    }
    void addBytes(QByteArrayView bytes)
    {
        const qint64 size = bytes.size();
        const QByteArrayView length(reinterpret_cast<const char *>(&size), sizeof size);
        if (m_record) {
            m_record->append(length);
            m_record->append(bytes);
            return;
        }
        m_digest.add(length);
        m_digest.add(bytes);
    }
    /// The file's text, or a mark when it does not exist; false when it cannot be read whole.
    bool addFile(const QString &path)
    {
        return addShared(InputKind::file, path,
                         [](KeyWriter &writer, const QString &file) { return writer.addFileItself(file); });
    }
    bool addFolder(const QString &path)
    {
        return addShared(InputKind::folder, path, [](KeyWriter &writer, const QString &folder) {
            return writer.addFolderItself(folder);
        });
    }
    QByteArray finish() { return m_digest.finish(); }

private:
    /// The digest of what `add` writes for `path`, which goes into the key in its place: worked
    /// out once for all the keys made over the same shared reads with the same fresh folder (PHP's
    /// checks of one start all read the same ini files), so each key digests a few bytes for it.
    bool addShared(InputKind kind, const QString &path, bool (*add)(KeyWriter &, const QString &))
    {
        const auto recordOf = [&](const QString &freshFolder) -> std::optional<QByteArray> {
            QByteArray record;
            KeyWriter recorder(freshFolder, m_reads, &record);
            if (!add(recorder, path)) {
                return std::nullopt;
            }
            return record;
        };
        const auto freshDigest = [&]() -> std::optional<QByteArray> {
            const std::optional<QByteArray> record = recordOf(m_freshFolder);
            return record ? std::optional<QByteArray>(InputDigest::of(*record)) : std::nullopt;
        };
        std::optional<QByteArray> digest;
        if (m_reads) {
            auto &records = m_reads->records;
            const std::tuple key(kind, path, m_freshFolder);
            auto found = records.find(key);
            if (found == records.end()) {
                found = records
                            .emplace(key, m_reads->settled ? settledDigest(kind, path, recordOf, freshDigest)
                                                           : freshDigest())
                            .first;
            }
            digest = found->second;
        } else {
            digest = freshDigest();
        }
        if (!digest) {
            return false;
        }
        addBytes(*digest);
        return true;
    }
    /// The digest of one input with this key's fresh folder, over the memory's settled reads. An
    /// input is kept as it reads with no fresh folder (its record and digest) while everything
    /// it was made of looks the same: a fresh folder its record does not name changes nothing in
    /// it, so only a record that names it is made again (`freshDigest`), for that start alone.
    template <typename RecordOf, typename FreshDigest>
    std::optional<QByteArray> settledDigest(InputKind kind, const QString &path, const RecordOf &recordOf,
                                            const FreshDigest &freshDigest)
    {
        const ProgramCheckMemory::SettledInputs::RecordKey key(kind, path);
        auto &plainRecords = m_reads->plainRecords;
        auto found = plainRecords.find(key);
        if (found == plainRecords.end()) {
            found = plainRecords.emplace(key, plainRecord(*m_reads->settled, key, recordOf)).first;
        }
        if (!found->second) {
            return std::nullopt;
        }
        const auto &[plain, plainDigest] = *found->second;
        if (m_freshFolder.isEmpty() || !plain.contains(m_freshFolder.toUtf8())) {
            return plainDigest;
        }
        return freshDigest();
    }
    /// The record of one input with no fresh folder and its digest: the one kept while all it
    /// was made of looks the same, otherwise made, and kept once all it read had settled.
    template <typename RecordOf>
    std::optional<std::pair<QByteArray, QByteArray>>
    plainRecord(ProgramCheckMemory::SettledInputs &settled,
                const ProgramCheckMemory::SettledInputs::RecordKey &key, const RecordOf &recordOf)
    {
        if (const ProgramCheckMemory::SettledInputs::Record *kept = settled.record(key)) {
            return std::pair(kept->plain, kept->digest);
        }
        Looks looks;
        Looks *outer = std::exchange(m_reads->looking, &looks);
        const std::optional<QByteArray> plain = recordOf(QString());
        m_reads->looking = outer;
        if (!plain) {
            return std::nullopt;
        }
        const QByteArray digest = InputDigest::of(*plain);
        settled.keepRecord(key, std::move(looks), *plain, digest);
        return std::pair(*plain, digest);
    }
    bool addFileItself(const QString &path)
    {
        addText(path);
        const FileRead read = m_reads ? m_reads->file(path) : readFile(path);
        switch (read.state) {
        case FileRead::State::missing:
            addBytes("missing");
            return true;
        case FileRead::State::unreadable:
            return false;
        case FileRead::State::read:
            break;
        }
        QByteArray text = read.bytes;
        if (!m_freshFolder.isEmpty()) {
            text.replace(m_freshFolder.toUtf8(), freshFolderMark.toUtf8());
        }
        addBytes(text);
        return true;
    }
    bool addFolderItself(const QString &path)
    {
        addText(path);
        const std::optional<std::vector<FolderEntry>> entries =
            m_reads ? m_reads->folder(path) : listFolder(path);
        if (!entries) {
            addBytes("missing");
            return true;
        }
        addBytes(QByteArray::number(qulonglong(entries->size())));
        for (const FolderEntry &entry : *entries) {
            addText(entry.name);
            if (entry.isFile && !addFileItself(QDir(path).filePath(entry.name))) {
                return false;
            }
        }
        return true;
    }

    QString m_freshFolder;
    ProgramCheckMemory::InputReads *m_reads = nullptr;
    QByteArray *m_record = nullptr;
    InputDigest m_digest;
};

/// Device, inode, size, modification and status-change times of the file at `path` (followed).
std::optional<QByteArray> fileIdentity(const QString &path)
{
    const std::optional<struct stat> status = statusOf(path);
    if (!status || !S_ISREG(status->st_mode)) {
        return std::nullopt;
    }
    const InputIdentity values = identityOf(*status);
    return QByteArray(reinterpret_cast<const char *>(values.data()), sizeof values);
}

} // namespace

std::optional<QByteArray> ProgramCheckMemory::key(const ProgramCheck &check)
{
    return keyOf(check, nullptr);
}

std::optional<QByteArray> ProgramCheckMemory::keyOf(const ProgramCheck &check, InputReads *reads)
{
    const ProcessRunner::Request &request = check.request;
    const QString program = canonicalPath(request.executable);
    const std::optional<QByteArray> identity = fileIdentity(program);
    if (!identity) {
        return std::nullopt;
    }
    KeyWriter key(check.freshFolder, reads);
    key.addText(request.executable);
    key.addText(program);
    key.addBytes(*identity);
    key.addBytes(QByteArray::number(request.arguments.size()));
    for (const QString &argument : request.arguments) {
        key.addText(argument);
    }
    key.addText(request.directory.value_or(QStringLiteral("\037no folder")));
    key.addBytes(request.standardInput.value_or(QByteArray("\037no input")));
    // The whole environment the program gets, so a change of KIV's own environment counts too.
    const EnvironmentMap environment =
        adjustedEnvironment(reads ? reads->processEnvironment() : KIVPaths::processEnvironment(),
                            request.environment, request.removingEnvironment);
    key.addBytes(QByteArray::number(static_cast<qulonglong>(environment.size())));
    for (const auto &[name, value] : environment) {
        key.addText(name);
        key.addText(value);
    }
    key.addBytes(QByteArray::number(check.files.size()));
    for (const QString &file : check.files) {
        if (!key.addFile(file)) {
            return std::nullopt;
        }
    }
    key.addBytes(QByteArray::number(check.libraries.size()));
    for (const QString &library : check.libraries) {
        const QString resolved = canonicalPath(library);
        key.addText(resolved);
        key.addBytes(fileIdentity(resolved).value_or(QByteArray("missing")));
    }
    key.addBytes(QByteArray::number(check.folders.size()));
    for (const QString &folder : check.folders) {
        if (!key.addFolder(folder)) {
            return std::nullopt;
        }
    }
    return key.finish();
}

ProgramCheckMemory::ProgramCheckMemory()
    : ProgramCheckMemory(QString())
{}

ProgramCheckMemory::ProgramCheckMemory(QString storeFile)
    : m_storeFile(std::move(storeFile))
    , m_settled(std::make_unique<SettledInputs>())
{}

ProgramCheckMemory::~ProgramCheckMemory() = default;

ProgramCheckMemory::SharedReads::SharedReads(ProgramCheckMemory &memory)
    : m_memory(memory)
{
    m_memory.m_sharedReads = std::make_unique<InputReads>(InputReads{.settled = m_memory.m_settled.get()});
}

ProgramCheckMemory::SharedReads::~SharedReads()
{
    m_memory.m_sharedReads.reset();
}

QCoro::Task<ProcessResult> ProgramCheckMemory::run(ProgramCheck check, CancellationToken cancel)
{
    loadStore();
    InputReads ownReads{.settled = m_settled.get()};
    const std::optional<QByteArray> before = keyOf(check, m_sharedReads ? m_sharedReads.get() : &ownReads);
    if (before) {
        if (const auto found = m_passed.find(*before); found != m_passed.end()) {
            // A copy: QCoro's co_return moves from what it is given, which would empty the entry.
            ProcessResult remembered = found->second;
            co_return remembered;
        }
    }
    ProcessRunner::Request request = check.request;
    ProcessResult result = co_await ProcessRunner::run(std::move(request), cancel);
    result.requireSuccess();
    // A program or file replaced while it ran: the answer may belong to either, so it is not kept.
    if (before && key(check) == before) {
        remember(*before, result);
    }
    co_return result;
}

void ProgramCheckMemory::clear()
{
    m_storeLoaded = true;
    m_passed.clear();
    saveStore();
}

void ProgramCheckMemory::remember(const QByteArray &key, const ProcessResult &result)
{
    if (m_passed.size() >= mostRemembered) {
        m_passed.clear();
    }
    m_passed.insert_or_assign(key, result);
    saveStore();
}

void ProgramCheckMemory::loadStore()
{
    if (m_storeLoaded) {
        return;
    }
    m_storeLoaded = true;
    if (m_storeFile.isEmpty() || !QFileInfo::exists(m_storeFile)) {
        return;
    }
    try {
        m_passed = checksFrom(
            StoredJson::read(m_storeFile, largestStore, QStringLiteral("The program check memory")));
    } catch (const std::exception &) {
        // Never trusted in part: every check runs again, and the next one that passes replaces it.
        m_passed.clear();
    }
}

void ProgramCheckMemory::saveStore() const
{
    if (m_storeFile.isEmpty()) {
        return;
    }
    const nlohmann::json checks = storedChecks(m_passed);
    const nlohmann::json store = {
        {"checks", checks}, {"digest", storeDigest(checks)}, {"format", storeFormat}};
    try {
        KIVPaths::ensureDirectory(QFileInfo(m_storeFile).path());
        // Unflushed: a store a crash left empty or short is simply not believed.
        FileCommit::writeAtomicallyUnflushed(m_storeFile, StoredJson::encode(store), 0600);
    } catch (const std::exception &) {
        // A store that cannot be written costs the next session its runs, never this start.
    }
}

} // namespace kiv

#include "core/services/engines/ServiceEngine.h"

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

#include <QFile>
#include <QRegularExpression>

#include "core/foundation/BoundedFile.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/StoredJson.h"
#include "core/services/instances/ServiceDataSafety.h"

namespace kiv::ServiceEngine {

using namespace Qt::StringLiterals;

namespace {

struct Rule
{
    const char *pattern;
    int lineParts;
};

std::optional<Rule> ruleOf(ServiceKind kind)
{
    switch (kind) {
    case ServiceKind::mysql:
    case ServiceKind::mariaDB:
        return Rule{R"((?:Ver|Distrib)\s+([0-9]+\.[0-9]+(?:\.[0-9]+)?))", 2};
    case ServiceKind::postgresql:
        return Rule{R"(PostgreSQL\)?\s+([0-9]+\.[0-9]+(?:\.[0-9]+)?))", 1};
    case ServiceKind::mongodb:
        return Rule{R"(db version\s+v?([0-9]+\.[0-9]+(?:\.[0-9]+)?))", 1};
    default:
        return std::nullopt;
    }
}

QString lineOf(const QString &version, int parts)
{
    return version.split(u'.', Qt::SkipEmptyParts).mid(0, parts).join(u'.');
}

/// What tells one program file from another at the same path: a replaced or rewritten program
/// gets another inode or another change time.
using ProgramIdentity = std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t>;

std::optional<ProgramIdentity> programIdentity(const QString &executable)
{
    struct stat status = {};
    if (::stat(QFile::encodeName(executable).constData(), &status) != 0) {
        return std::nullopt;
    }
    const auto nanoseconds = [](const timespec &time) {
        return std::int64_t(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
    };
    return ProgramIdentity{status.st_dev, status.st_ino, status.st_size, nanoseconds(status.st_mtim),
                           nanoseconds(status.st_ctim)};
}

struct ReportedVersion
{
    ProgramIdentity program;
    QString version;
};

/// Versions the programs reported, by path, for the app's life: a program that has not changed
/// reports the same version again, and asking it costs a start of the whole server program on
/// every start of a service. Touched on the main thread only.
std::map<std::pair<ServiceKind, QString>, ReportedVersion> &reportedVersions()
{
    static std::map<std::pair<ServiceKind, QString>, ReportedVersion> versions;
    return versions;
}

QCoro::Task<QString> programVersion(ServiceKind kind, QString executable, CancellationToken cancel)
{
    const std::optional<ProgramIdentity> before = programIdentity(executable);
    const auto key = std::make_pair(kind, executable);
    if (const auto known = reportedVersions().find(key);
        before && known != reportedVersions().end() && known->second.program == *before) {
        // Copied out first: g++ 12 moves from the map's entry when it is returned directly.
        QString remembered = known->second.version;
        co_return remembered;
    }
    ProcessRunner::Request probe{
        .executable = executable, .arguments = {u"--version"_s}, .timeout = 10, .outputLimit = 2'000'000};
    const ProcessResult result = co_await ProcessRunner::run(std::move(probe), cancel);
    result.requireSuccess();
    const std::optional<QString> version = reportedVersion(kind, result.stdout + u'\n' + result.stderr);
    if (!version) {
        throw KIVError(u"Could not verify "_s + title(kind) +
                       u"'s database version. Its data was left untouched."_s);
    }
    // Kept only for a program that stayed the same while it answered.
    if (before && programIdentity(executable) == before) {
        reportedVersions()[key] = {*before, *version};
    }
    co_return *version;
}

const QString unreadableRecord = u"The saved database version could not be read. Repair engine.json before "
                                 u"starting this service; its data was left untouched."_s;

} // namespace

void to_json(nlohmann::json &json, const Record &record)
{
    json = nlohmann::json{{"kind", rawValue(record.kind)},
                          {"version", record.version},
                          {"compatibilityLine", record.compatibilityLine}};
}

void from_json(const nlohmann::json &json, Record &record)
{
    const std::optional<ServiceKind> kind = serviceKindFromRawValue(json.at("kind").get<QString>());
    if (!kind) {
        throw KIVError(unreadableRecord);
    }
    record.kind = *kind;
    record.version = json.at("version").get<QString>();
    record.compatibilityLine = json.at("compatibilityLine").get<QString>();
}

std::optional<QString> reportedVersion(ServiceKind kind, const QString &output)
{
    const std::optional<Rule> rule = ruleOf(kind);
    if (!rule) {
        return std::nullopt;
    }
    const QRegularExpression pattern(QString::fromLatin1(rule->pattern),
                                     QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(output);
    return match.hasMatch() ? std::optional<QString>(match.captured(1)) : std::nullopt;
}

QCoro::Task<> validate(ServiceKind kind, QString executable, QString instanceFolder, CancellationToken cancel,
                       ServiceDataSafety::Scan scan)
{
    const std::optional<Rule> rule = ruleOf(kind);
    if (!rule) {
        co_return;
    }
    const QString version = co_await programVersion(kind, executable, cancel);
    const QString line = lineOf(version, rule->lineParts);
    co_await ServiceDataSafety::requireNotInUse(instanceFolder, cancel, scan);

    const QString recordPath = instanceFolder + u'/' + recordName;
    if (entryExists(recordPath)) {
        Record record;
        try {
            record =
                StoredJson::decode(BoundedFile::read(recordPath, 131'072), u"engine.json"_s).get<Record>();
        } catch (const std::exception &) {
            throw KIVError(unreadableRecord);
        }
        if (record.kind == kind && record.compatibilityLine == line) {
            co_return;
        }
        throw KIVError(u"This data belongs to "_s + title(record.kind) + u' ' + record.compatibilityLine +
                       u", but the installed binary is "_s + title(kind) + u' ' + version +
                       u". Reinstall the compatible version or migrate into a new service with the "
                       u"database's tools. KIV did not open or upgrade the data."_s);
    }
    QStringList names;
    try {
        names = folderEntryNames(instanceFolder + u"/data"_s);
    } catch (const std::exception &) {
    }
    names.removeAll(u".DS_Store"_s);
    if (!names.isEmpty()) {
        QString marker;
        try {
            marker =
                QString::fromUtf8(BoundedFile::read(instanceFolder + u"/data/PG_VERSION"_s, 64)).trimmed();
        } catch (const std::exception &) {
        }
        if (kind != ServiceKind::postgresql || marker != line) {
            throw KIVError(u"This service has existing data without a verified engine version. Back it up "
                           u"and migrate it into a new service using the database's tools. KIV did not "
                           u"open or upgrade the data."_s);
        }
    }
    cancel.throwIfCancelled();
    StoredJson::write(recordPath, nlohmann::json(Record{kind, version, line}), 0600);
}

} // namespace kiv::ServiceEngine

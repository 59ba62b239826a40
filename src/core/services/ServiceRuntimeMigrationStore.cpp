#include "core/services/ServiceRuntimeMigrationStore.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QUuid>

#include "core/foundation/FolderEntries.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/SystemError.h"
#include "core/services/ServiceDataSafety.h"

namespace kiv::ServiceRuntimeMigrationStore {

using namespace Qt::StringLiterals;

namespace {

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

QString archive(const QString &folder, const Journal &journal)
{
    return folder + u"/runtime-migrations/"_s + journal.id;
}

void move(const QString &from, const QString &to)
{
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
        throwSystemError(errno, from);
    }
}

void writeJournal(const Journal &journal, const QString &folder)
{
    ServiceRuntimeRecordStore::write(nlohmann::json(journal), journalName, folder);
}

void writeEngine(const std::optional<ServiceEngine::Record> &engine, const QString &folder)
{
    const QString path = folder + u'/' + ServiceEngine::recordName;
    if (engine) {
        StoredJson::write(path, nlohmann::json(*engine), 0600);
    } else {
        QFile::remove(path);
    }
}

} // namespace

void to_json(nlohmann::json &json, const Journal &journal)
{
    json = nlohmann::json{{"id", journal.id},
                          {"source", journal.source},
                          {"target", journal.target},
                          {"originalDataIdentity",
                           {{"device", journal.originalDataIdentity.device},
                            {"inode", journal.originalDataIdentity.inode}}},
                          {"phase", phaseName(journal.phase)}};
    if (journal.originalEngine) {
        json["originalEngine"] = *journal.originalEngine;
    }
}

void from_json(const nlohmann::json &json, Journal &journal)
{
    journal.id = json.at("id").get<QString>();
    if (QUuid(journal.id).isNull()) {
        throw KIVError(u"The saved service runtime record is invalid. Its database was left untouched."_s);
    }
    journal.source = json.at("source").get<ServiceRuntimeBinding>();
    journal.target = json.at("target").get<ServiceRuntimeBinding>();
    if (const auto engine = json.find("originalEngine"); engine != json.end() && !engine->is_null()) {
        journal.originalEngine = engine->get<ServiceEngine::Record>();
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
    throw KIVError(u"The saved service runtime record is invalid. Its database was left untouched."_s);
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
    ServiceRuntimeRecordStore::write(nlohmann::json(Failure{message, QDateTime::currentDateTimeUtc()}), failureName,
                                     instanceFolder);
}

void clearFailure(const QString &instanceFolder)
{
    const QString path = instanceFolder + u'/' + failureName;
    if (entryExists(path) && !QFile::remove(path)) {
        throwSystemError(EACCES, path);
    }
}

Journal prepare(const QString &instanceFolder, const ServiceRuntimeBinding &source,
                const ServiceRuntimeBinding &target, const CancellationToken &cancel)
{
    if (const auto existing = readJournal(instanceFolder);
        existing && (existing->phase == Phase::prepared || existing->phase == Phase::testing)) {
        throw KIVError(u"An earlier runtime upgrade of this service is unfinished. Its data was left untouched."_s);
    }
    const QString data = instanceFolder + u"/data"_s;
    ServiceDataSafety::validateSnapshotSource(data);
    struct stat status
    {};
    if (::lstat(QFile::encodeName(data).constData(), &status) != 0) {
        throwSystemError(errno, data);
    }
    Journal journal{.id = StoredJson::uuid(QUuid::createUuid()),
                    .source = source,
                    .target = target,
                    .originalEngine = std::nullopt,
                    .originalDataIdentity = {static_cast<std::uint64_t>(status.st_dev),
                                             static_cast<std::uint64_t>(status.st_ino)},
                    .phase = Phase::prepared};
    if (const auto engine = ServiceRuntimeRecordStore::read(ServiceEngine::recordName, instanceFolder)) {
        journal.originalEngine = engine->get<ServiceEngine::Record>();
    }
    const QString folder = archive(instanceFolder, journal);
    KIVPaths::ensureDirectory(folder);
    try {
        cancel.throwIfCancelled();
        ServiceDataSafety::copyTree(data, folder + u"/candidate-data"_s);
        cancel.throwIfCancelled();
        writeJournal(journal, instanceFolder);
    } catch (...) {
        QDir(folder).removeRecursively();
        throw;
    }
    return journal;
}

Journal activate(Journal journal, const QString &instanceFolder)
{
    const QString folder = archive(instanceFolder, journal);
    move(instanceFolder + u"/data"_s, folder + u"/original-data"_s);
    move(folder + u"/candidate-data"_s, instanceFolder + u"/data"_s);
    journal.phase = Phase::testing;
    writeJournal(journal, instanceFolder);
    return journal;
}

void commit(Journal journal, const QString &instanceFolder)
{
    ServiceRuntimeRecordStore::write(nlohmann::json(journal.target), ServiceRuntimeRecordStore::bindingName,
                                     instanceFolder);
    ServiceRuntimeRecordStore::write(
        nlohmann::json{{"schemaVersion", ServiceRuntimeRecordStore::policySchemaVersion}},
        ServiceRuntimeRecordStore::policyName, instanceFolder);
    if (journal.originalEngine) {
        writeEngine(ServiceEngine::Record{journal.target.kind, journal.target.version,
                                          journal.target.compatibilityLine},
                    instanceFolder);
    }
    clearFailure(instanceFolder);
    journal.phase = Phase::committed;
    writeJournal(journal, instanceFolder);
}

void rollback(const QString &instanceFolder)
{
    std::optional<Journal> journal = readJournal(instanceFolder);
    if (!journal || (journal->phase != Phase::prepared && journal->phase != Phase::testing)) {
        return;
    }
    const QString folder = archive(instanceFolder, *journal);
    const QString data = instanceFolder + u"/data"_s;
    const QString original = folder + u"/original-data"_s;
    if (entryExists(original)) {
        if (entryExists(data)) {
            move(data, folder + u"/failed-data-"_s + StoredJson::uuid(QUuid::createUuid()));
        }
        move(original, data);
    }
    writeEngine(journal->originalEngine, instanceFolder);
    ServiceRuntimeRecordStore::write(nlohmann::json(journal->source), ServiceRuntimeRecordStore::bindingName,
                                     instanceFolder);
    journal->phase = Phase::rolledBack;
    writeJournal(*journal, instanceFolder);
}

} // namespace kiv::ServiceRuntimeMigrationStore

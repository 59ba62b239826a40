#include "core/upgrades/servicemigration/ServiceMigrationJournal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include <QFile>

#include "core/foundation/FolderEntries.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/SystemError.h"

namespace kiv {

using namespace Qt::StringLiterals;

namespace {

constexpr std::int64_t largestJournal = 16'384;

QString journalIn(const QString &folder)
{
    return folder + u'/' + ServiceMigrationJournal::fileName;
}

bool isEntry(const QString &path)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
}

std::optional<QUuid> optionalUuid(const nlohmann::json &json, const char *key)
{
    const auto found = json.find(key);
    if (found == json.end() || found->is_null()) {
        return std::nullopt;
    }
    const QUuid id = StoredJson::uuidFrom(found->get<QString>());
    if (id.isNull()) {
        throw KIVError(u"The record of an interrupted database migration is invalid."_s);
    }
    return id;
}

} // namespace

void to_json(nlohmann::json &json, const ServiceMigrationJournal &journal)
{
    json = nlohmann::json{{"source", StoredJson::uuid(journal.source)}, {"sourceName", journal.sourceName}};
    if (journal.snapshot) {
        json["snapshot"] = StoredJson::uuid(*journal.snapshot);
    }
    if (journal.destination) {
        json["destination"] = StoredJson::uuid(*journal.destination);
    }
}

void from_json(const nlohmann::json &json, ServiceMigrationJournal &journal)
{
    journal.source = StoredJson::uuidFrom(json.at("source").get<QString>());
    journal.sourceName = json.at("sourceName").get<QString>();
    journal.snapshot = optionalUuid(json, "snapshot");
    journal.destination = optionalUuid(json, "destination");
}

void ServiceMigrationJournal::write(const QString &recoveryFolder) const
{
    StoredJson::write(journalIn(recoveryFolder), nlohmann::json(*this), 0600);
}

std::optional<ServiceMigrationJournal> ServiceMigrationJournal::read(const QString &recoveryFolder)
{
    const QString path = journalIn(recoveryFolder);
    if (!isEntry(path)) {
        return std::nullopt;
    }
    return StoredJson::read(path, largestJournal, u"The record of an interrupted database migration"_s)
        .get<ServiceMigrationJournal>();
}

void ServiceMigrationJournal::remove(const QString &recoveryFolder)
{
    const QString path = journalIn(recoveryFolder);
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT) {
        throwSystemError(errno, path);
    }
}

std::vector<QString> ServiceMigrationJournal::unfinished(const QString &migrationsFolder)
{
    std::vector<QString> folders;
    if (!isEntry(migrationsFolder)) {
        return folders;
    }
    for (const QString &name : folderEntryNames(migrationsFolder)) {
        const QString folder = migrationsFolder + u'/' + name;
        if (isEntry(journalIn(folder))) {
            folders.push_back(folder);
        }
    }
    return folders;
}

} // namespace kiv

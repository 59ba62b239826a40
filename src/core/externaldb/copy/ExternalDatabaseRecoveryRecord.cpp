#include "core/externaldb/copy/ExternalDatabaseRecoveryRecord.h"

#include <nlohmann/json.hpp>

#include <QFile>

#include "core/foundation/JsonQt.h"
#include "core/foundation/StoredJson.h"

namespace kiv {

using namespace Qt::StringLiterals;

namespace {

constexpr std::int64_t largestRecoveryRecord = 64 * 1024;

} // namespace

QString ExternalDatabaseRecoveryRecord::path(const QString &snapshot)
{
    return snapshot + u".server.json"_s;
}

void ExternalDatabaseRecoveryRecord::write(const QString &snapshot,
                                           const ExternalDatabaseRecoveryRecord &record)
{
    const nlohmann::json document = {{"pid", record.process.pid},
                                     {"startSeconds", record.process.seconds},
                                     {"startMicroseconds", record.process.microseconds},
                                     {"program", record.program}};
    StoredJson::write(path(snapshot), document);
}

std::optional<ExternalDatabaseRecoveryRecord> ExternalDatabaseRecoveryRecord::read(const QString &snapshot)
{
    const QString file = path(snapshot);
    if (!QFile::exists(file)) {
        return std::nullopt;
    }
    try {
        const nlohmann::json document =
            StoredJson::read(file, largestRecoveryRecord, u"The private copy's record"_s);
        ExternalDatabaseRecoveryRecord record;
        record.process.pid = document.at("pid").get<std::int32_t>();
        record.process.seconds = document.at("startSeconds").get<std::int64_t>();
        record.process.microseconds = document.at("startMicroseconds").get<std::int32_t>();
        record.program = document.at("program").get<QString>();
        if (record.process.pid < 1 || !record.program.startsWith(u'/')) {
            return std::nullopt;
        }
        return record;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

void ExternalDatabaseRecoveryRecord::remove(const QString &snapshot)
{
    QFile::remove(path(snapshot));
}

} // namespace kiv

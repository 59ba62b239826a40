#include "core/services/processes/ServiceServerRecord.h"

#include <nlohmann/json.hpp>

#include <QFile>
#include <QUrl>

#include "core/foundation/JsonQt.h"
#include "core/foundation/StoredJson.h"

namespace kiv {

using namespace Qt::StringLiterals;

namespace {

constexpr std::int64_t largestRecord = 64 * 1024;

QString folderURL(const QString &folder)
{
    return QUrl::fromLocalFile(folder.endsWith(u'/') ? folder : folder + u'/').toString(QUrl::FullyEncoded);
}

} // namespace

QString ServiceServerRecord::path(const QString &instanceFolder)
{
    return instanceFolder + u"/server-process.json"_s;
}

void ServiceServerRecord::write(const QString &instanceFolder, const ServiceServerRecord &record)
{
    const nlohmann::json document = {{"pid", record.process.pid},
                                     {"startSeconds", record.process.seconds},
                                     {"startMicroseconds", record.process.microseconds},
                                     {"dataFolder", folderURL(record.dataFolder)}};
    StoredJson::write(path(instanceFolder), document);
}

std::optional<ServiceServerRecord> ServiceServerRecord::read(const QString &instanceFolder)
{
    const QString file = path(instanceFolder);
    if (!QFile::exists(file)) {
        return std::nullopt;
    }
    try {
        const nlohmann::json document = StoredJson::read(file, largestRecord, u"The server record"_s);
        ServiceServerRecord record;
        record.process.pid = document.at("pid").get<std::int32_t>();
        record.process.seconds = document.at("startSeconds").get<std::int64_t>();
        record.process.microseconds = document.at("startMicroseconds").get<std::int32_t>();
        const QUrl data(document.at("dataFolder").get<QString>());
        if (!data.isLocalFile() || record.process.pid < 1) {
            return std::nullopt;
        }
        record.dataFolder = data.toLocalFile();
        if (record.dataFolder.size() > 1 && record.dataFolder.endsWith(u'/')) {
            record.dataFolder.chop(1);
        }
        return record;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

void ServiceServerRecord::remove(const QString &instanceFolder)
{
    QFile::remove(path(instanceFolder));
}

} // namespace kiv

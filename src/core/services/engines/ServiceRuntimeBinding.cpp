#include "core/services/engines/ServiceRuntimeBinding.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include <QFile>
#include <QRegularExpression>

#include "core/foundation/BoundedFile.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/SystemError.h"
#include "core/services/instances/ServiceDataSafety.h"

namespace kiv {

void to_json(nlohmann::json &json, const ServiceRuntimeBinding &binding)
{
    json = nlohmann::json::object();
    if (binding.packageID) {
        json["packageID"] = *binding.packageID;
    }
    json["kind"] = rawValue(binding.kind);
    json["version"] = binding.version;
    json["compatibilityLine"] = binding.compatibilityLine;
    if (binding.legacyExecutable) {
        json["legacyExecutable"] = *binding.legacyExecutable;
    }
    if (binding.legacySHA256) {
        json["legacySHA256"] = *binding.legacySHA256;
    }
}

void from_json(const nlohmann::json &json, ServiceRuntimeBinding &binding)
{
    const auto optionalText = [&json](const char *key) -> std::optional<QString> {
        const auto found = json.find(key);
        if (found == json.end() || found->is_null()) {
            return std::nullopt;
        }
        return found->get<QString>();
    };
    binding.packageID = optionalText("packageID");
    const std::optional<ServiceKind> kind = serviceKindFromRawValue(json.at("kind").get<QString>());
    if (!kind) {
        throw KIVError(
            QStringLiteral("The saved service runtime record is invalid. Its database was left untouched."));
    }
    binding.kind = *kind;
    binding.version = json.at("version").get<QString>();
    binding.compatibilityLine = json.at("compatibilityLine").get<QString>();
    binding.legacyExecutable = optionalText("legacyExecutable");
    binding.legacySHA256 = optionalText("legacySHA256");
}

namespace ServiceRuntimeRecordStore {

namespace {

constexpr std::int64_t largestRecord = 131'072;

QString damagedRecord(const QString &path, const QString &fault)
{
    return QStringLiteral("The service runtime record %1 %2. Repair or restore that file; the database was "
                          "left untouched.")
        .arg(path, fault);
}

/// The records whose readers take members for granted are checked here, so that a damaged one
/// is named rather than reported as the JSON library's internal text.
void requireReadable(const nlohmann::json &record, const QString &name)
{
    if (name == bindingName) {
        (void)record.get<ServiceRuntimeBinding>();
    } else if (name == policyName) {
        if (!record.is_object() || !record.value("schemaVersion", nlohmann::json(0)).is_number_integer()) {
            throw nlohmann::json::type_error::create(302, "schemaVersion must be an integer", &record);
        }
    }
}

} // namespace

std::optional<nlohmann::json> read(const QString &name, const QString &instanceFolder)
{
    const QString path = instanceFolder + QLatin1Char('/') + name;
    struct stat status = {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throwSystemError(errno, path);
    }
    struct stat target = {};
    if (S_ISLNK(status.st_mode) && ::stat(QFile::encodeName(path).constData(), &target) != 0 &&
        errno == ENOENT) {
        return std::nullopt; // a link to nothing holds no record
    }
    if (!S_ISREG(status.st_mode) || status.st_size > largestRecord) {
        throw KIVError(damagedRecord(
            path, QStringLiteral("must be a regular file of at most %1 bytes").arg(largestRecord)));
    }
    const QByteArray bytes = BoundedFile::read(path, largestRecord);
    nlohmann::json record =
        nlohmann::json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, /*allow_exceptions=*/false);
    if (record.is_discarded()) {
        throw KIVError(damagedRecord(path, QStringLiteral("is not valid JSON")));
    }
    try {
        requireReadable(record, name);
    } catch (const std::exception &) {
        throw KIVError(damagedRecord(path, QStringLiteral("does not hold a valid record")));
    }
    return record;
}

void write(const nlohmann::json &record, const QString &name, const QString &instanceFolder)
{
    ServiceDataSafety::validateManagedDirectories(instanceFolder);
    StoredJson::write(instanceFolder + QLatin1Char('/') + name, record, 0600);
}

void removeLeftovers(const QStringList &names, const QString &instanceFolder)
{
    static const QRegularExpression temporary(
        QStringLiteral("\\A\\.(.+)\\.[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.tmp\\z"));
    for (const QString &entry : folderEntryNames(instanceFolder)) {
        const QRegularExpressionMatch match = temporary.match(entry);
        if (match.hasMatch() && names.contains(match.captured(1))) {
            // Removes a link itself, never what it points at; a file gone meanwhile is fine too.
            ::unlink(QFile::encodeName(instanceFolder + QLatin1Char('/') + entry).constData());
        }
    }
}

} // namespace ServiceRuntimeRecordStore
} // namespace kiv

#include "core/routing/WebToolVersionMetadata.h"

#include <sys/stat.h>

#include <QFile>

#include <nlohmann/json.hpp>

#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVError.h"
#include "core/routing/GoBuildVersion.h"
#include "core/routing/VersionInventoryFile.h"

namespace kiv::WebToolVersionMetadata {

namespace {

constexpr int schemaVersion = 1;
constexpr std::int64_t largestReceipt = 65'536;

} // namespace

QString receiptPath(const QString &executable)
{
    return executable + QStringLiteral(".version.json");
}

void save(WebTool tool, const QString &version, const QString &executable)
{
    const std::optional<QString> normalised = GoBuildVersion::release(version);
    const std::optional<GoBuildVersion::FileIdentity> identity =
        GoBuildVersion::FileIdentity::read(executable);
    if (!normalised || !identity) {
        throw KIVError(QStringLiteral("The installed tool's version could not be recorded safely."));
    }
    nlohmann::ordered_json receipt;
    receipt["schemaVersion"] = schemaVersion;
    receipt["tool"] = WebTools::rawValue(tool).toStdString();
    receipt["version"] = normalised->toStdString();
    receipt["identity"] = *identity;
    const std::string bytes = receipt.dump();
    FileCommit::writeAtomically(receiptPath(executable),
                                QByteArrayView(bytes.data(), qsizetype(bytes.size())), 0644);
}

std::optional<QString> load(WebTool tool, const QString &executable)
{
    const std::optional<GoBuildVersion::FileIdentity> identity =
        GoBuildVersion::FileIdentity::read(executable);
    if (!identity) {
        return std::nullopt;
    }
    const QString path = receiptPath(executable);
    struct stat status = {};
    if (::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISLNK(status.st_mode)) {
        return std::nullopt;
    }
    try {
        const QByteArray bytes = VersionInventoryFile::read(path, largestReceipt);
        const nlohmann::ordered_json receipt = nlohmann::ordered_json::parse(bytes.begin(), bytes.end());
        if (receipt.at("schemaVersion").get<int>() != schemaVersion ||
            receipt.at("tool").get<std::string>() != WebTools::rawValue(tool).toStdString() ||
            receipt.at("identity").get<GoBuildVersion::FileIdentity>() != *identity) {
            return std::nullopt;
        }
        const QString version = QString::fromStdString(receipt.at("version").get<std::string>());
        if (GoBuildVersion::FileIdentity::read(executable) != identity) {
            return std::nullopt;
        }
        return GoBuildVersion::release(version);
    } catch (const std::exception &) {
        return std::nullopt; // unreadable or malformed: the version report falls back to the build
                             // information
    }
}

} // namespace kiv::WebToolVersionMetadata

#include "core/runtimes/PHPInstalledProfile.h"

#include <QFile>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include "core/packages/php/PHPReleaseCompatibility.h"
#include "core/software/RuntimeInstallation.h"

namespace kiv::PHPInstalledProfile {

namespace {

/// A profile file is a few hundred bytes; anything larger is not one of ours.
constexpr qint64 profileFileLimit = 8192;

} // namespace

std::optional<PHPReleaseCompatibility::Profile> read(const RuntimeInstallation &installation)
{
    // The runtime folder is two levels above its program: <runtime>/bin/php.
    const QString runtime = QFileInfo(QFileInfo(installation.executablePath).absolutePath()).absolutePath();
    const QFileInfo file(runtime + QLatin1Char('/') + PHPReleaseCompatibility::profileFilePath);
    if (file.isSymLink() || !file.isFile() || file.size() > profileFileLimit) {
        return std::nullopt;
    }
    QFile reader(file.filePath());
    if (!reader.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray bytes = reader.read(profileFileLimit + 1);
    if (bytes.size() > profileFileLimit) {
        return std::nullopt;
    }
    try {
        return nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size())
            .get<PHPReleaseCompatibility::Profile>();
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

bool lacksSharedModule(const RuntimeInstallation &installation, const QString &module)
{
    if (!installation.isManaged()) {
        return false;
    }
    const std::optional<PHPReleaseCompatibility::Profile> profile = read(installation);
    return profile && profile->unsupportedSharedModules.contains(module);
}

} // namespace kiv::PHPInstalledProfile

#include "app/model/AppInstallation.h"

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFileInfo>

#include "core/foundation/BoundedFile.h"
#include "core/foundation/KIVError.h"

namespace kiv {

namespace {

constexpr std::int64_t largestAppInfo = 1'048'576;

/// The programs the prefix's `bin` folder holds for this app, besides the app itself.
const char *const companionPrograms[] = {"kiv", "kiv-cli", "kiv-cli-full", "kiv-routing-helper"};

KIVError notInstalled()
{
    return KIVError(QStringLiteral("Run the installed KIV app to uninstall it."));
}

QString identifierIn(const QString &infoFile)
{
    try {
        const QByteArray bytes = BoundedFile::read(infoFile, largestAppInfo);
        const nlohmann::json info = nlohmann::json::parse(bytes.constBegin(), bytes.constEnd());
        const auto identifier = info.find("identifier");
        if (identifier != info.end() && identifier->is_string()) {
            return QString::fromStdString(identifier->get<std::string>());
        }
    } catch (const std::exception &) {
    }
    return {};
}

bool entryExists(const QString &path)
{
    // A dangling link of ours still goes with the rest.
    return QFileInfo(path).exists() || QFileInfo(path).isSymLink();
}

} // namespace

AppInstallation AppInstallation::of(const QString &program)
{
    const QFileInfo file(QDir::cleanPath(program));
    const QDir bin = file.absoluteDir();
    // Case matters: "kiv" is the command-line tool, not the app.
    if (file.fileName() != QLatin1String("KIV") || bin.dirName() != QLatin1String("bin") || !file.isFile()) {
        throw notInstalled();
    }
    const QString prefix = QFileInfo(bin.absolutePath()).absolutePath();
    const QString shared = prefix + QStringLiteral("/share/kiv");
    AppInstallation installation{
        .prefix = prefix,
        .identifier = identifierIn(shared + QStringLiteral("/app-info.json")),
        .items = {file.absoluteFilePath()},
    };
    if (installation.identifier.isEmpty()) {
        throw notInstalled();
    }
    for (const char *name : companionPrograms) {
        const QString path = bin.absoluteFilePath(QString::fromLatin1(name));
        if (entryExists(path)) {
            installation.items.append(path);
        }
    }
    installation.items.append(shared);
    return installation;
}

} // namespace kiv

#include "app/model/AppInstallation.h"

#include <nlohmann/json.hpp>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include "core/foundation/BoundedFile.h"
#include "core/foundation/KIVError.h"
#include "platform/modules/CompanionProgram.h"

namespace kiv {

namespace {

constexpr std::int64_t largestAppInfo = 1'048'576;
/// A package's files list is one path a line; KIV's has a few dozen.
constexpr std::int64_t largestFilesList = 16 * 1'048'576;

/// The package KIV's Debian package is named.
const QString packageName = QStringLiteral("kiv");

/// The programs the prefix's `bin` folder holds for this app, besides the app itself (the
/// internal ones among them as earlier installations placed them).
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

std::optional<QString> AppInstallation::debianPackageOf(const QString &program, const QString &dpkgInfo)
{
    const QString path = QDir::cleanPath(program);
    const QString canonical = QFileInfo(path).canonicalFilePath();
    // "kiv.list", or "kiv:amd64.list" for a package installed for several architectures.
    // Compared by hand rather than with name filters, which the launch would pay for in compiled
    // patterns kept resident; one name at a time, as the folder holds thousands.
    const QString plain = packageName + QStringLiteral(".list");
    const QString architecture = packageName + u':';
    QStringList lists;
    for (QDirIterator entries(dpkgInfo, QDir::Files); entries.hasNext();) {
        const QString name = entries.nextFileInfo().fileName();
        if (name == plain || (name.startsWith(architecture) && name.endsWith(QLatin1String(".list")) &&
                              name.size() >= architecture.size() + 5)) {
            lists << name;
        }
    }
    lists.sort();
    for (const QString &list : lists) {
        QByteArray bytes;
        try {
            bytes = BoundedFile::read(QDir(dpkgInfo).filePath(list), largestFilesList);
        } catch (const std::exception &) {
            continue;
        }
        for (const QByteArray &line : bytes.split('\n')) {
            const QString listed = QFile::decodeName(line);
            // A program reached through a linked folder (/bin on a merged /usr) is still the one listed.
            if (!listed.isEmpty() &&
                (listed == path ||
                 (!canonical.isEmpty() && QFileInfo(listed).canonicalFilePath() == canonical))) {
                return packageName;
            }
        }
    }
    return std::nullopt;
}

QString AppInstallation::removalCommand(const QString &package)
{
    return QStringLiteral("sudo apt remove ") + package;
}

AppInstallation AppInstallation::of(const QString &program, const QString &dpkgInfo)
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
    installation.debianPackage = debianPackageOf(file.absoluteFilePath(), dpkgInfo);
    if (installation.debianPackage) {
        installation.items.clear();
        return installation;
    }
    for (const char *name : companionPrograms) {
        const QString path = bin.absoluteFilePath(QString::fromLatin1(name));
        if (entryExists(path)) {
            installation.items.append(path);
        }
    }
    // The internal programs' folder is KIV's alone.
    const QString internal = CompanionProgram::internalFolderOf(bin.absolutePath());
    if (entryExists(internal)) {
        installation.items.append(internal);
    }
    installation.items.append(shared);
    return installation;
}

} // namespace kiv

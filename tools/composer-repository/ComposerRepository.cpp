#include "ComposerRepository.h"

#include <map>
#include <stdexcept>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

namespace kiv::composerrepository::ComposerRepository {

namespace {

[[noreturn]] void fail(const QString &sentence)
{
    throw std::runtime_error(sentence.toStdString());
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("%1 cannot be read.").arg(path));
    }
    return file.readAll();
}

void write(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size()) {
        fail(QStringLiteral("%1 cannot be written.").arg(path));
    }
}

/// The package folder as a tar archive with that folder as its only top entry, which Composer
/// takes off when it unpacks. Composer reads tar archives itself, so no unzip program or zip
/// extension is needed on the user's side.
QByteArray packedFolder(const QString &packageFolder)
{
    const QFileInfo folder(packageFolder);
    QTemporaryDir work;
    const QString archive = work.filePath(QStringLiteral("package.tar"));
    QProcess tar;
    tar.start(QStringLiteral("bsdtar"),
              {QStringLiteral("-c"), QStringLiteral("-f"), archive, QStringLiteral("--format"),
               QStringLiteral("ustar"), QStringLiteral("--uid"), QStringLiteral("0"), QStringLiteral("--gid"),
               QStringLiteral("0"), QStringLiteral("--uname"), QStringLiteral("root"),
               QStringLiteral("--gname"), QStringLiteral("root"), QStringLiteral("-C"), folder.absolutePath(),
               folder.fileName()});
    if (!tar.waitForFinished(120'000) || tar.exitStatus() != QProcess::NormalExit || tar.exitCode() != 0) {
        fail(QStringLiteral("%1 could not be packed: %2")
                 .arg(packageFolder, QString::fromUtf8(tar.readAllStandardError()).trimmed()));
    }
    return contents(archive);
}

nlohmann::json manifest(const QString &packageFolder)
{
    const QByteArray text = contents(packageFolder + QStringLiteral("/composer.json"));
    nlohmann::json document = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (!document.is_object() || !document.contains("name") || !document["name"].is_string() ||
        !document.contains("version") || !document["version"].is_string()) {
        fail(QStringLiteral("%1/composer.json names no package and version.").arg(packageFolder));
    }
    return document;
}

} // namespace

QString standInPackages()
{
    return QStringLiteral(KIV_COMPOSER_PACKAGES);
}

std::vector<PublishedPackage> build(const QString &folder, const QUrl &origin,
                                    const QStringList &packageFolders)
{
    std::vector<PublishedPackage> published;
    std::map<std::string, nlohmann::json> versions;
    for (const QString &packageFolder : packageFolders) {
        nlohmann::json release = manifest(packageFolder);
        const QString name = QString::fromStdString(release["name"].get<std::string>());
        const QString version = QString::fromStdString(release["version"].get<std::string>());
        const QString path = QStringLiteral("dists/%1/%2.tar").arg(name, version);
        const QByteArray archive = packedFolder(packageFolder);
        write(QDir(folder).filePath(path), archive);
        release["dist"] = {
            {"type", "tar"},
            {"url", origin.resolved(QUrl(path)).toString().toStdString()},
            {"shasum", QCryptographicHash::hash(archive, QCryptographicHash::Sha1).toHex().toStdString()},
        };
        versions[name.toStdString()].push_back(std::move(release));
        published.push_back({name, version});
    }

    nlohmann::json available = nlohmann::json::array();
    for (const auto &[name, releases] : versions) {
        available.push_back(name);
        const nlohmann::json metadata{{"packages", {{name, releases}}}};
        write(QDir(folder).filePath(QStringLiteral("p2/%1.json").arg(QString::fromStdString(name))),
              QByteArray::fromStdString(metadata.dump(2)));
    }
    // Composer asks only for the packages named here, so one that is missing is told missing at
    // once instead of after a request per name.
    const nlohmann::json root{
        {"packages", nlohmann::json::array()},
        {"metadata-url", "/p2/%package%.json"},
        {"available-packages", available},
    };
    write(QDir(folder).filePath(QStringLiteral("packages.json")), QByteArray::fromStdString(root.dump(2)));
    return published;
}

} // namespace kiv::composerrepository::ComposerRepository

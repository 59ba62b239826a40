#include "DebianPackages.h"

#include <QFileInfo>
#include <QProcess>

#include "core/foundation/Sha256.h"

namespace kiv::devtools::DebianPackages {

std::optional<std::map<QString, QString>> installedVersions(const QStringList &packages)
{
    const QString program = QStringLiteral("/usr/bin/dpkg-query");
    if (!QFileInfo(program).isExecutable()) {
        return std::nullopt;
    }
    std::map<QString, QString> installed;
    if (packages.isEmpty()) {
        return installed;
    }
    QProcess query;
    query.setStandardInputFile(QProcess::nullDevice());
    // A package dpkg never heard of is no error of the query's: it is simply not installed.
    query.start(program,
                QStringList{QStringLiteral("--show"),
                            QStringLiteral("--showformat=${Package}\\t${db:Status-Abbrev}\\t${Version}\\n")} +
                    packages);
    if (!query.waitForFinished(30'000) || query.exitStatus() != QProcess::NormalExit ||
        query.exitCode() > 1) {
        query.kill();
        query.waitForFinished();
        return std::nullopt;
    }
    for (const QString &line :
         QString::fromUtf8(query.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(u'\t');
        // "ii": wanted and installed; a package half installed or removed with its settings kept
        // has no files to pack.
        if (fields.size() == 3 && fields[1].trimmed() == QLatin1StringView("ii")) {
            installed.emplace(fields[0].section(u':', 0, 0), fields[2]);
        }
    }
    return installed;
}

QString buildTag(const std::map<QString, QString> &versions)
{
    if (versions.empty()) {
        return {};
    }
    QByteArray listed;
    for (const auto &[package, version] : versions) {
        listed += package.toUtf8() + '=' + version.toUtf8() + '\n';
    }
    return Sha256::hexDigest(listed).left(12);
}

} // namespace kiv::devtools::DebianPackages

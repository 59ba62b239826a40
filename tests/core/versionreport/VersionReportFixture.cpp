#include "VersionReportFixture.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include "core/foundation/DataRoot.h"
#include "core/foundation/JsonQt.h"
#include "core/php/ManagedPHPExtensionSupport.h"
#include "package-kit/PHPCatalogueFixture.h"
#include "package-kit/ServicePackageFixture.h"
#include "platform/host/HostPlatform.h"

namespace kiv::test {

KIVVersionReport::Sources VersionReportFixture::sources() const
{
    const QUrl origin(QStringLiteral("https://packages.kiv.test/"));
    return KIVVersionReport::Sources{
        .php = {.origin = origin, .publicKey = m_key.publicKey()},
        .bun = {.origin = origin, .publicKey = m_key.publicKey()},
        .services = {.origin = origin, .publicKey = m_key.publicKey()},
        .host = HostPlatform::current(),
    };
}

KIVVersionReport VersionReportFixture::load() const
{
    return KIVVersionReport::load(DataRoot(m_root.path()), {.version = QStringLiteral("0.2.0")}, sources());
}

void VersionReportFixture::write(const QString &relative, const QByteArray &content, int mode) const
{
    writeFile(path(relative), content, mode);
}

void VersionReportFixture::link(const QString &relative, const QString &target) const
{
    QDir().mkpath(QFileInfo(path(relative)).path());
    if (symlink(QFile::encodeName(target).constData(), QFile::encodeName(path(relative)).constData()) != 0) {
        throw std::runtime_error("could not make a link");
    }
}

void VersionReportFixture::writeInventory(const QByteArray &installations, const QString &composerPath) const
{
    QByteArray document = "{\"nodeAliases\":{},\"installations\":" + installations;
    if (!composerPath.isEmpty()) {
        document += ",\"composerPath\":\"" + composerPath.toUtf8() + "\"";
    }
    write(QStringLiteral("runtime-inventory.json"), document + "}");
}

QByteArray VersionReportFixture::signedPHPCatalogue(const std::vector<PrebuiltPHPDownload::Package> &packages,
                                                    const QDateTime &generatedAt) const
{
    return m_key.envelope(PHPCatalogueFixture::payload(PHPCatalogueFixture::manifest(packages, generatedAt)));
}

void VersionReportFixture::writeManagedPHP(const PrebuiltPHPDownload::Package &package,
                                           const QByteArray &signedCatalogue,
                                           const std::map<QString, QString> &files) const
{
    const QString folder = QStringLiteral("runtimes/php/") + package.phpVersion;
    write(folder + QStringLiteral("/bin/php"), "#!/bin/sh\n", 0755);
    const ManagedPHPKit::Receipt receipt{
        .recipe = 1,
        .version = package.phpVersion,
        .architecture = package.architecture,
        .builtAt = QDateTime::currentDateTimeUtc(),
        .files = files.empty() ? package.files : files,
        .signedManifest = signedCatalogue.isEmpty() ? std::nullopt : std::optional(signedCatalogue),
        .packageID = package.id,
    };
    write(folder + QStringLiteral("/bin/marlo-extensions.json"), ManagedPHPKit::encode(receipt));
}

void VersionReportFixture::writeServicePackage(const PrebuiltServiceDownload::Package &package,
                                               const std::vector<PrebuiltServiceDownload::Package> &listed,
                                               int mode) const
{
    const QString folder =
        QStringLiteral("tools/service-runtimes/") + rawValue(package.kind) + u'/' + package.id;
    const QByteArray envelope =
        m_key.envelope(ServicePackageFixture::payload(ServicePackageFixture::manifest(listed)));
    const nlohmann::json receipt{{"packageID", package.id},
                                 {"signedManifest", envelope.toBase64().toStdString()}};
    write(folder + QStringLiteral("/signed-receipt.json"), QByteArray::fromStdString(receipt.dump()));
    write(folder + QStringLiteral("/payload/") + package.executable, "#!/bin/sh\n", mode);
}

QStringList rowsOf(const KIVVersionReport &report)
{
    QStringList rows;
    for (const KIVVersionReport::Component &component : report.components) {
        rows << component.category + u'/' + component.kind + u'/' + component.name;
    }
    return rows;
}

} // namespace kiv::test

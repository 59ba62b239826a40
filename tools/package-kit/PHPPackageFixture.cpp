#include "package-kit/PHPPackageFixture.h"

#include <QDir>
#include <QFile>
#include <QtEndian>

#include <nlohmann/json.hpp>

#include "core/foundation/JsonQt.h"
#include "core/foundation/Sha256.h"
#include "core/packages/php/PHPReleaseCompatibility.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/PHPCatalogueFixture.h"
#include "package-kit/TestSigningKey.h"
#include "package-kit/archives/TarArchiveWriter.h"
#include "platform/host/HostPlatform.h"

namespace kiv::test::PHPPackageFixture {

Built build(const QString &version, const Tree &tree, const QString &id)
{
    PrebuiltPHPDownload::Package package = PHPCatalogueFixture::package(version);
    if (!id.isEmpty()) {
        package.id = id;
    }
    std::optional<PHPReleaseCompatibility::Profile> declared;
    if (const auto profileFile = tree.find(PHPReleaseCompatibility::profileFilePath);
        profileFile != tree.end()) {
        try {
            declared = nlohmann::json::parse(profileFile->second.content.toStdString())
                           .get<PHPReleaseCompatibility::Profile>();
        } catch (const nlohmann::json::exception &) {
            // A test's damaged profile file: the entry still declares the release build.
        }
    }
    // The entry declares the build of the tree, and the Debian modules the tree leaves out.
    const PHPReleaseCompatibility::Build kind = PHPReleaseCompatibility::buildOf(declared);
    const std::set<QString> leftOut = PHPReleaseCompatibility::leftOutModules(declared);
    package.modules = PHPReleaseCompatibility::moduleVersions(version, kind, leftOut);
    package.runtimeProfile = PHPReleaseCompatibility::profile(version, kind, leftOut);
    package.files.clear();
    std::vector<TarEntry> entries;
    for (const auto &[path, file] : tree) {
        package.files.emplace(path, Sha256::hexDigest(file.content));
        entries.push_back(TarEntry{.name = path.toUtf8(), .content = file.content, .mode = file.mode});
    }
    Built built{.package = std::move(package), .archive = gzipTarArchive(entries)};
    built.package.archive.size = built.archive.size();
    built.package.archive.sha256 = Sha256::hexDigest(built.archive);
    return built;
}

QByteArray publish(const LoopbackPackageOrigin &origin, const TestSigningKey &key,
                   const std::vector<Built> &packages, const QString &catalogueFile)
{
    std::vector<PrebuiltPHPDownload::Package> entries;
    for (const Built &built : packages) {
        origin.publish(built.package.archive.path, built.archive);
        entries.push_back(built.package);
    }
    const QByteArray envelope =
        key.envelope(PHPCatalogueFixture::payload(PHPCatalogueFixture::manifest(entries)));
    origin.publish(catalogueFile, envelope);
    return envelope;
}

QByteArray localPackageFile(const Built &built, const QByteArray &envelope)
{
    const nlohmann::json metadata{
        {"schemaVersion", 1},
        {"platform", HostPlatform::current().os},
        {"packageID", built.package.id},
        {"envelope", nlohmann::json::parse(envelope.toStdString())},
    };
    return localPackageFile(QByteArray::fromStdString(metadata.dump()), built.archive);
}

QByteArray localPackageFile(const QByteArray &metadata, const QByteArray &archive)
{
    QByteArray file("KIV-RUNTIME-V1\n");
    QByteArray length(4, '\0');
    qToBigEndian(static_cast<quint32>(metadata.size()), length.data());
    return file + length + metadata + archive;
}

} // namespace kiv::test::PHPPackageFixture

#include "core/php/PHPConfiguration.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include <QFile>

#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/SystemError.h"
#include "core/php/PHPConfigurationMetadata.h"
#include "core/php/PHPConfigurationPreparer.h"
#include "core/software/RuntimeInstallation.h"

namespace kiv::PHPConfiguration {

namespace {

const QString notBounded = QStringLiteral("PHP configuration files must be regular files smaller than 2 MB.");

bool isRealFolder(const QString &path)
{
    struct stat status = {};
    if (lstat(QFile::encodeName(path).constData(), &status) != 0) {
        throwSystemError(errno, path);
    }
    return S_ISDIR(status.st_mode);
}

/// The record of `path`. The JSON library's own text would quote its internals, so a file that
/// is not the record gets one sentence naming it.
PHPConfigurationMetadata readMetadata(const QString &path)
{
    const QByteArray bytes = boundedData(path);
    try {
        return nlohmann::json::parse(bytes.toStdString()).get<PHPConfigurationMetadata>();
    } catch (const nlohmann::json::exception &) {
        throw KIVError(
            QStringLiteral("The PHP configuration profile record %1 is damaged. Restore its profile "
                           "before continuing.")
                .arg(path));
    }
}

} // namespace

QCoro::Task<PHPConfigurationProfile> prepare(QString executable, DataRoot root,
                                             PrebuiltPHPDownload::Configuration phpPackages,
                                             CancellationToken cancel)
{
    co_return co_await PHPConfigurationPreparer::shared().prepare(std::move(executable), std::move(root),
                                                                  std::move(phpPackages), std::move(cancel));
}

QCoro::Task<> migrateSettings(RuntimeInstallation from, RuntimeInstallation to, DataRoot root,
                              PrebuiltPHPDownload::Configuration phpPackages, CancellationToken cancel)
{
    co_await PHPConfigurationPreparer::shared().migrateSettings(
        std::move(from), std::move(to), std::move(root), std::move(phpPackages), std::move(cancel));
}

QString profileDirectory(const QString &executable, const DataRoot &root)
{
    const DataRoot resolved(canonicalPath(root.path()));
    return resolved.phpConfigurations() + QLatin1Char('/') +
           QString::fromLatin1(Sha256::textDigest(executable.toUtf8()).toHex());
}

std::optional<PHPConfigurationProfile> existingProfile(const QString &executable, const DataRoot &root)
{
    const QString resolved = canonicalPath(executable);
    const QString directory = profileDirectory(resolved, root);
    struct stat status = {};
    if (lstat(QFile::encodeName(directory).constData(), &status) != 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throwSystemError(errno, directory);
    }
    const PHPConfigurationMetadata metadata = readMetadata(directory + QStringLiteral("/profile.json"));
    if (metadata.schemaVersion != PHPConfigurationMetadata::currentSchemaVersion ||
        metadata.executable != resolved) {
        throw KIVError(QStringLiteral(
            "This PHP configuration belongs to a different runtime. Restore its profile before continuing."));
    }
    PHPConfigurationProfile profile{
        .directory = directory, .executable = resolved, .version = metadata.version};
    boundedData(profile.iniPath());
    boundedData(profile.settingsPath());
    for (const QString &folder : {profile.directory, profile.scanDirectory(), profile.extensionsDirectory(),
                                  profile.settingsDirectory()}) {
        if (!isRealFolder(folder)) {
            throw KIVError(QStringLiteral(
                "The PHP configuration directory was replaced. Restore it before continuing."));
        }
    }
    return profile;
}

EnvironmentMap environment(const QString &executable, const DataRoot &root)
{
    const std::optional<PHPConfigurationProfile> profile = existingProfile(executable, root);
    return profile ? profile->environment() : EnvironmentMap{};
}

EnvironmentMap environment(const RuntimeInstallation &installation, const DataRoot &root)
{
    if (installation.family != RuntimeFamily::php) {
        return {};
    }
    return environment(installation.executablePath, root);
}

QByteArray boundedData(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    struct stat status = {};
    if (lstat(encoded.constData(), &status) != 0) {
        throwSystemError(errno, path);
    }
    if (!S_ISREG(status.st_mode) || status.st_size > largestFile) {
        throw KIVError(notBounded);
    }
    // No link at the last step and no waiting on a FIFO put there after the check above.
    const FileDescriptor file(open(encoded.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.isOpen()) {
        if (errno == ELOOP) {
            throw KIVError(notBounded);
        }
        throwSystemError(errno, path);
    }
    if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        throw KIVError(notBounded);
    }
    QByteArray bytes = file.readUpTo(largestFile + 1, path, status.st_size);
    if (bytes.size() > largestFile) {
        throw KIVError(QStringLiteral("The PHP configuration is too large."));
    }
    return bytes;
}

void writePrivate(QByteArrayView bytes, const QString &path)
{
    // The new file gets its mode before it is renamed into place, so the content is never
    // readable by others, not even for a moment.
    FileCommit::writeAtomically(path, bytes, 0600);
}

} // namespace kiv::PHPConfiguration

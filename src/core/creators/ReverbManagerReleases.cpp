#include "core/creators/ReverbManager.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>

#include "core/creators/PackageMetadata.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/serving/SitePort.h"
#include "core/software/RuntimeFamily.h"

namespace kiv {

namespace {

constexpr std::int64_t largestReverbCatalog = 4'999'999;

/// Newest first; equal texts keep their order.
void sortNewestFirst(QStringList &versions)
{
    std::stable_sort(versions.begin(), versions.end(),
                     [](const QString &a, const QString &b) { return compareNumericText(a, b) > 0; });
}

QString unavailable()
{
    return QStringLiteral("The official Reverb release catalog is unavailable.");
}

/// 64 lower-case hexadecimal characters from two random UUIDs.
QString randomHex64()
{
    const QString first = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString second = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QString joined = first + second;
    return joined.remove(u'-').toLower();
}

} // namespace

QCoro::Task<QString> ReverbManager::latestVersion(CancellationToken cancel)
{
    PackageMetadataRequest request{
        .service = m_context.packagist,
        .package = QStringLiteral("laravel/reverb"),
        .limit = largestReverbCatalog,
        .productName = QStringLiteral("Reverb"),
        .sentences =
            {
                .refusedOrigin = unavailable(),
                .invalidLimit = unavailable(),
                .tooLarge = unavailable(),
                .unexpectedResponse = unavailable(),
            },
        .session = m_context.session,
    };
    QCoro::Task<QByteArray> fetching = fetchPackageMetadata(std::move(request), std::move(cancel));
    const QByteArray body = co_await std::move(fetching);
    const nlohmann::json document = nlohmann::json::parse(body.begin(), body.end());
    const nlohmann::json &packages = document.at("packages");
    QStringList versions;
    const auto releases = packages.find("laravel/reverb");
    if (releases != packages.end()) {
        for (const nlohmann::json &release : releases->get_ref<const nlohmann::json::array_t &>()) {
            QString version = release.at("version").get<QString>();
            if (version.startsWith(u'v')) {
                version.remove(0, 1);
            }
            if (isStableFirstMajor(version)) {
                versions << version;
            }
        }
    }
    if (versions.isEmpty()) {
        throw KIVError(QStringLiteral("No supported stable Reverb release was found."));
    }
    sortNewestFirst(versions);
    co_return versions.first();
}

QStringList ReverbManager::installedVersions(const ReverbInstance &instance) const
{
    QStringList versions{instance.version};
    const QDir hosts(m_context.root.file(QStringLiteral("reverb/hosts")));
    for (const QString &name : hosts.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        if (isStableFirstMajor(name) && !versions.contains(name) &&
            QFileInfo::exists(hosts.filePath(name) + QStringLiteral("/php-") + instance.php.version +
                              QStringLiteral("/vendor/autoload.php"))) {
            versions << name;
        }
    }
    sortNewestFirst(versions);
    return versions;
}

QCoro::Task<ReverbInstance> ReverbManager::changeVersion(QString version, ReverbInstance instance,
                                                         QString composer, CancellationToken cancel)
{
    WorkspaceCoexistence::require(m_context.root.path());
    const auto isUntouched = [this, &instance]() {
        const ReverbInstance *current = stored(instance.id);
        return current && *current == instance && !isBusy(instance.id);
    };
    if (!isUntouched() || !isStableFirstMajor(version)) {
        throw KIVError(QStringLiteral("Stop this Reverb server before changing to a supported 1.x release."));
    }
    const auto revisionOf = [this](const QUuid &id) {
        const auto found = m_stopRevisions.find(id);
        return found == m_stopRevisions.end() ? std::optional<QUuid>() : std::optional<QUuid>(found->second);
    };
    const std::optional<QUuid> revision = revisionOf(instance.id);
    QPointer<ReverbManager> self(this);
    co_await install(instance.php, composer, version, cancel);
    cancel.throwIfCancelled();
    if (!self || !isUntouched() || revisionOf(instance.id) != revision) {
        throw KIVError(QStringLiteral("The Reverb server changed while its version was installed. Review the "
                                      "current server before applying it."));
    }
    ReverbInstance changed = instance;
    changed.version = version;
    update(changed);
    co_return changed;
}

QCoro::Task<ReverbInstance> ReverbManager::create(QString name, std::int64_t port, QStringList allowedOrigins,
                                                  RuntimeInstallation php, QString composer, bool autoStart,
                                                  CancellationToken cancel)
{
    WorkspaceCoexistence::require(m_context.root.path());
    cancel.throwIfCancelled();
    validate(name, port, allowedOrigins);
    const bool reserved =
        std::any_of(m_instances.begin(), m_instances.end(),
                    [port](const ReverbInstance &instance) { return instance.port == port; });
    if (reserved || !SitePort::isAvailable(port)) {
        throw KIVError(
            QStringLiteral("That port is already reserved or in use. Choose another Reverb port."));
    }
    RuntimeInstallation pinned = php;
    pinned.executablePath = canonicalPath(php.executablePath);
    pinned.source = normalizedRuntimeSource(php.source);
    pinned.isDefault = false;

    QPointer<ReverbManager> self(this);
    co_await install(pinned, composer, version(), cancel);
    cancel.throwIfCancelled();
    if (!self) {
        throw CancellationError();
    }
    ReverbInstance instance;
    instance.id = QUuid::createUuid();
    instance.name = name.trimmed();
    instance.port = port;
    instance.allowedOrigins = allowedOrigins;
    instance.php = pinned;
    instance.appID = instance.id.toString(QUuid::WithoutBraces).toLower();
    instance.appKey = randomHex64();
    instance.appSecret = randomHex64();
    instance.version = version();
    instance.autoStart = autoStart;
    std::vector<ReverbInstance> changed = m_instances;
    changed.push_back(instance);
    save(changed);
    setInstances(std::move(changed));
    co_return instance;
}

bool ReverbManager::isStableFirstMajor(const QString &version)
{
    static const QRegularExpression pattern(QStringLiteral("\\A1\\.[0-9]{1,3}\\.[0-9]{1,3}\\z"));
    return pattern.match(version).hasMatch();
}

} // namespace kiv

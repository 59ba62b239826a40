// Service engine packages, service instances and external database connections.
#include "core/versionreport/VersionReportReader.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include <QDateTime>

#include "core/externaldb/adoption/ExternalDatabaseAdoptionReceipt.h"
#include "core/externaldb/connections/ExternalDatabaseConnection.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/StoredJson.h"
#include "core/packages/services/PrebuiltServiceInstallation.h"
#include "core/services/engines/ServiceRuntimeBinding.h"
#include "core/services/instances/ServiceInstance.h"

namespace kiv {

namespace {

constexpr std::int64_t largestServiceReceipt = 96'000'000;
constexpr std::int64_t largestAdoptions = 4'194'304;
constexpr std::int64_t largestBinding = 131'072;
constexpr std::int64_t largestConnections = 1'000'000;

const QString unavailableAvailability = QStringLiteral("unavailable");
const QString unknown = QStringLiteral("unknown");

QString rowKind(ServiceKind kind)
{
    return rawValue(kind).toLower();
}

/// The signed package installed in `folder` for `kind`, as its receipt's catalogue describes it.
/// Throws when the receipt is missing, unreadable, unsigned, foreign or not for this computer.
PrebuiltServiceDownload::Package verifiedPackage(const QString &folder, ServiceKind kind,
                                                 const KIVVersionReport::Sources &sources)
{
    const QString name = lastPathComponent(folder);
    const PrebuiltServiceDownload::Receipt receipt = PrebuiltServiceDownload::decodeReceipt(
        VersionReportReader::data(folder + QStringLiteral("/signed-receipt.json"), largestServiceReceipt));
    // An expired catalogue still proves what was installed from it.
    const PrebuiltServiceDownload::Manifest manifest = PrebuiltServiceDownload::verify(
        receipt.signedManifest, sources.services, QDateTime::currentDateTimeUtc(), false);
    const auto package = std::find_if(manifest.packages.begin(), manifest.packages.end(),
                                      [&name, kind](const PrebuiltServiceDownload::Package &candidate) {
                                          return candidate.id == name && candidate.kind == kind;
                                      });
    if (receipt.packageID != name || package == manifest.packages.end() ||
        !PrebuiltServiceDownload::compatible(*package, sources.host)) {
        throw KIVError(QStringLiteral("The service receipt does not match its folder."));
    }
    return *package;
}

} // namespace

void VersionReportReader::servicePackages()
{
    for (const ServiceKind kind : allServiceKinds()) {
        for (const QString &folder :
             directories(PrebuiltServiceDownload::kindDirectory(m_root.path(), kind))) {
            const QString name = lastPathComponent(folder);
            Component row{
                .category = QStringLiteral("service-engine"),
                .kind = rowKind(kind),
                .name = title(kind),
                .source = QStringLiteral("managed"),
                .availability = unavailableAvailability,
                .versionSource = unknown,
                .packageID = name,
            };
            try {
                const PrebuiltServiceDownload::Package package = verifiedPackage(folder, kind, m_sources);
                row.version = package.version;
                row.compatibilityLine = package.compatibilityLine;
                row.versionSource = QStringLiteral("authenticated-receipt");
                row.availability = isExecutableFile(folder + QStringLiteral("/payload/") + package.executable)
                                       ? QStringLiteral("installed")
                                       : QStringLiteral("missing");
            } catch (const std::exception &) {
                warn(QStringLiteral("The installed %1 package %2 could not be read or authenticated.")
                         .arg(title(kind), KIVVersionReport::clean(name)));
            }
            m_packages[name] = row;
            m_components.push_back(row);
        }
    }
}

QStringList VersionReportReader::adoptedServices()
{
    QStringList adopted;
    decode(ExternalDatabaseAdoptionReceipt::storePath(m_root), largestAdoptions,
           [&adopted](const QByteArray &bytes) {
               for (const ExternalDatabaseAdoptionReceipt &receipt :
                    ExternalDatabaseAdoptionReceipt::decodeStore(bytes)) {
                   adopted << StoredJson::uuid(receipt.serviceID);
               }
           });
    return adopted;
}

void VersionReportReader::serviceInstances()
{
    const QStringList adopted = adoptedServices();
    std::vector<ServiceInstance> instances;
    decode(m_root.servicesRegistry(), largestServiceList, [&instances](const QByteArray &bytes) {
        instances = nlohmann::json::parse(bytes.begin(), bytes.end()).get<std::vector<ServiceInstance>>();
    });
    const QString dataRoot = canonicalPath(m_root.path()) + u'/';
    for (const ServiceInstance &instance : instances) {
        std::optional<ServiceRuntimeBinding> binding;
        decode(m_root.serviceFolder(instance.id) + u'/' + ServiceRuntimeRecordStore::bindingName,
               largestBinding, [&binding](const QByteArray &bytes) {
                   binding = nlohmann::json::parse(bytes.begin(), bytes.end()).get<ServiceRuntimeBinding>();
               });
        const QString id = StoredJson::uuid(instance.id);
        const QString name = KIVVersionReport::clean(instance.name);
        Component row{
            .category = QStringLiteral("service"),
            .kind = rowKind(instance.kind),
            .name = name,
            .source = adopted.contains(id) ? QStringLiteral("imported") : QStringLiteral("managed"),
            .availability = unavailableAvailability,
            .versionSource = unknown,
            .instance =
                KIVVersionReport::Instance{
                    .id = id, .name = name, .port = instance.port, .autoStart = instance.autoStart},
        };
        const auto package =
            binding && binding->packageID ? m_packages.find(*binding->packageID) : m_packages.end();
        if (package != m_packages.end() && package->second.kind == row.kind) {
            row.version = package->second.version;
            row.availability = package->second.availability;
            row.versionSource = package->second.versionSource;
            row.compatibilityLine = package->second.compatibilityLine;
            row.packageID = binding->packageID;
        } else if (binding && binding->kind == instance.kind) {
            row.version = acceptable(binding->version);
            row.compatibilityLine = binding->compatibilityLine;
            row.packageID = binding->packageID;
            row.versionSource = QStringLiteral("receipt");
            row.availability = QStringLiteral("missing");
            if (binding->legacyExecutable) {
                // A server program from an older installation: inside the data root it was taken
                // over from the sibling product, outside it belongs to another tool.
                row.source = canonicalPath(*binding->legacyExecutable).startsWith(dataRoot)
                                 ? QStringLiteral("imported")
                                 : QStringLiteral("external");
                if (isExecutableFile(*binding->legacyExecutable)) {
                    row.availability = QStringLiteral("installed");
                }
            }
        } else {
            warn(name +
                 QStringLiteral(" has no usable runtime binding; its installed version is unavailable."));
        }
        m_components.push_back(row);
    }
    externalConnections();
}

void VersionReportReader::externalConnections()
{
    std::vector<ExternalDatabaseConnection> connections;
    decode(ExternalDatabaseConnection::registryPath(m_root), largestConnections,
           [&connections](const QByteArray &bytes) {
               connections = ExternalDatabaseConnection::decodeList(bytes);
           });
    for (const ExternalDatabaseConnection &connection : connections) {
        const QString name = KIVVersionReport::clean(connection.name);
        m_components.push_back(Component{
            .category = QStringLiteral("service"),
            .kind = rowKind(connection.kind),
            .name = name,
            .source = QStringLiteral("external"),
            .availability = unavailableAvailability,
            .versionSource = unknown,
            .instance = KIVVersionReport::Instance{.id = StoredJson::uuid(connection.id),
                                                   .name = name,
                                                   .port = connection.port},
        });
        warn(name + QStringLiteral(" is an external connection. Its server was not queried for a version."));
    }
}

} // namespace kiv

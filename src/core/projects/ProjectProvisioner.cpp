// Planning provisioning, the bindings file and the review check.
#include "core/projects/ProjectProvisioner.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include "core/foundation/BoundedFile.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/SystemError.h"
#include "core/projects/ProjectEnvironmentDocument.h"
#include "core/projects/ProjectEnvironmentReference.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {

namespace {

constexpr int lowestPort = 1024;
constexpr int highestPort = 65534;

[[noreturn]] void refuseBindings()
{
    throw KIVError(QStringLiteral("The project's local service bindings are invalid. They were preserved; "
                                  "repair them before provisioning."));
}

[[noreturn]] void refuseChangedReview()
{
    throw KIVError(QStringLiteral(
        "The project environment or services changed after review. Generate a new provisioning preview."));
}

/// The project folder with every link resolved; a folder that is gone keeps its path, so that a
/// later check still sees the same text unless the folder's resolution really changed.
QString resolvedProject(const Site &site)
{
    const QString canonical = QFileInfo(site.path).canonicalFilePath();
    return canonical.isEmpty() ? QFileInfo(site.path).absoluteFilePath() : canonical;
}

/// The values of fields that only creating the instance fills, as a plan shows them.
void maskGeneratedFields(ServiceKind kind, std::map<QString, QString> &values)
{
    switch (kind) {
    case ServiceKind::minio:
    case ServiceKind::rustfs:
        values[QStringLiteral("password")] = QStringLiteral("<generated service password>");
        break;
    case ServiceKind::meilisearch:
    case ServiceKind::typesense:
        values[QStringLiteral("apiKey")] = QStringLiteral("<generated API key>");
        break;
    default:
        break;
    }
}

bool isSecret(const QString &key, const QString &template_,
              const std::map<QString, std::map<QString, QString>> &connections)
{
    if (key.contains(QStringLiteral("SECRET")) || key.contains(QStringLiteral("KEY"))) {
        return true;
    }
    const std::optional<ProjectEnvironmentReference> reference =
        ProjectEnvironmentReference::parse(template_);
    if (!reference) {
        return key.contains(QStringLiteral("PASSWORD"));
    }
    if (reference->field == QStringLiteral("password") || reference->field == QStringLiteral("apiKey")) {
        return true;
    }
    if (reference->field == QStringLiteral("url")) {
        // Such a URL carries the account's password.
        const auto service = connections.find(reference->service);
        if (service != connections.end()) {
            const auto password = service->second.find(QStringLiteral("password"));
            return password != service->second.end() && !password->second.isEmpty();
        }
    }
    return false;
}

std::set<int> registeredPorts(const std::vector<ServiceInstance> &registered)
{
    std::set<int> used;
    for (const ServiceInstance &instance : registered) {
        used.insert(instance.port);
        if (instance.secondaryPort) {
            used.insert(*instance.secondaryPort);
        }
    }
    return used;
}

/// The rendered values the project's environment file does not already hold, a secret shown
/// only as what kind of value it is.
std::vector<ProjectEnvironmentChange>
environmentChanges(const ProjectEnvironmentDocument &document, const std::map<QString, QString> &rendered,
                   const std::map<QString, QString> &templates,
                   const std::map<QString, std::map<QString, QString>> &connections)
{
    std::vector<ProjectEnvironmentChange> changes;
    for (const auto &[key, value] : rendered) {
        const auto current = document.values.find(key);
        if (current != document.values.end() && current->second == value) {
            continue;
        }
        ProjectEnvironmentChange change;
        change.key = key;
        change.isSecret = isSecret(key, templates.at(key), connections);
        if (change.isSecret) {
            change.proposed = value.isEmpty() ? QStringLiteral("Empty (local development)")
                                              : QStringLiteral("Service credential");
        } else {
            change.proposed = value;
        }
        change.replacesExisting = current != document.values.end();
        changes.push_back(std::move(change));
    }
    return changes;
}

} // namespace

ProjectProvisioner::ProjectProvisioner(DataRoot root, ServiceManager *services, QObject *parent)
    : QObject(parent)
    , m_root(std::move(root))
    , m_services(services)
{}

void ProjectProvisioner::setBusy(bool busy)
{
    if (m_isBusy == busy) {
        return;
    }
    m_isBusy = busy;
    Q_EMIT changed();
}

void ProjectProvisioner::setOperation(const QString &operation)
{
    if (m_operation == operation) {
        return;
    }
    m_operation = operation;
    Q_EMIT changed();
}

std::pair<ProjectServiceBindings, std::optional<QByteArray>>
ProjectProvisioner::readBindings(const Site &site) const
{
    const QString path = m_root.projectServiceBindings(site.id);
    struct stat entry = {};
    if (lstat(QFile::encodeName(path).constData(), &entry) != 0) {
        if (errno == ENOENT) {
            return {ProjectServiceBindings{site.id, {}}, std::nullopt};
        }
        throwSystemError(errno, path);
    }
    QByteArray bytes;
    try {
        bytes = BoundedFile::read(path, ProjectServiceBindings::largestFile);
    } catch (const KIVError &) {
        refuseBindings();
    }
    ProjectServiceBindings bindings;
    try {
        bindings = nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size())
                       .get<ProjectServiceBindings>();
    } catch (const std::exception &) {
        refuseBindings();
    }
    if (bindings.siteID != site.id || bindings.bindsAnInstanceTwice()) {
        refuseBindings();
    }
    return {std::move(bindings), std::move(bytes)};
}

void ProjectProvisioner::writeBindings(const Site &site, const ProjectServiceBindings &bindings) const
{
    KIVPaths::ensureDirectory(m_root.projectFolder(site.id));
    FileCommit::writeAtomically(m_root.projectServiceBindings(site.id), bindings.encoded(), 0600);
}

std::map<QString, QString>
ProjectProvisioner::render(const std::map<QString, QString> &environment,
                           const std::map<QString, std::map<QString, QString>> &connections)
{
    std::map<QString, QString> rendered;
    for (const auto &[key, template_] : environment) {
        const std::optional<ProjectEnvironmentReference> reference =
            ProjectEnvironmentReference::parse(template_);
        if (!reference) {
            rendered[key] = template_;
            continue;
        }
        std::optional<QString> value;
        if (const auto service = connections.find(reference->service); service != connections.end()) {
            if (const auto field = service->second.find(reference->field); field != service->second.end()) {
                value = field->second;
            }
        }
        if (!value || value->startsWith(QStringLiteral("Unavailable"))) {
            throw KIVError(QStringLiteral("The %1 service has no usable %2 value yet.")
                               .arg(reference->service, reference->field));
        }
        rendered[key] = *value;
    }
    return rendered;
}

ProjectProvisioningPlan ProjectProvisioner::preview(const ProjectManifest &manifest, const Site &site) const
{
    manifest.applying(site, false);
    ProjectProvisioningPlan plan;
    plan.id = QUuid::createUuid();
    plan.site = site;
    plan.manifest = manifest;
    plan.project = resolvedProject(site);
    if (!manifest.environment.empty()) {
        plan.environmentSnapshot = ProjectEnvironmentSnapshot::read(plan.project);
    }
    const ProjectEnvironmentDocument document(plan.environmentSnapshot.data);
    auto [bindings, bindingsData] = readBindings(site);
    plan.bindingsSnapshot = std::move(bindingsData);

    const std::vector<ServiceInstance> &registered = m_services->instances();
    std::set<int> usedPorts = registeredPorts(registered);

    std::map<QString, std::map<QString, QString>> connections;
    for (const ProjectServiceSpecification &specification : manifest.services) {
        const ServiceInstance *existing = nullptr;
        if (const auto bound = bindings.instances.find(specification.id); bound != bindings.instances.end()) {
            for (const ServiceInstance &instance : registered) {
                if (instance.id == bound->second) {
                    existing = &instance;
                }
            }
        }
        if (existing &&
            (existing->kind != specification.kind || existing->version != specification.version)) {
            throw KIVError(
                QStringLiteral("Project service %1 already owns %2 %3. Create a different service ID for "
                               "another engine/version; existing data is preserved.")
                    .arg(specification.id, title(existing->kind), existing->version));
        }
        const int port = existing ? existing->port : m_services->suggestedPort(specification.kind, usedPorts);
        if (port < lowestPort || port > highestPort) {
            throw KIVError(
                QStringLiteral("No available loopback port was found for %1.").arg(specification.id));
        }
        const ServiceInstance previewInstance =
            existing ? *existing
                     : ServiceInstance::make(QUuid::createUuid(), QStringLiteral("Preview"),
                                             specification.kind, port, specification.version, false, false,
                                             QDateTime::currentDateTimeUtc(), managedUsernameKiv, false);
        for (const int occupied : previewInstance.ports()) {
            usedPorts.insert(occupied);
        }
        PlannedProjectService planned;
        planned.specification = specification;
        planned.port = port;
        planned.existingInstanceID = existing ? std::optional(existing->id) : std::nullopt;
        planned.needsInstall = !m_services->executable(specification.kind, specification.version).has_value();
        plan.services.push_back(std::move(planned));

        std::map<QString, QString> values =
            m_services->connectionValues(previewInstance, specification.database);
        if (!existing) {
            maskGeneratedFields(specification.kind, values);
        }
        connections[specification.id] = std::move(values);
    }

    const std::map<QString, QString> rendered = render(manifest.environment, connections);
    document.merging(rendered);
    plan.environmentChanges = environmentChanges(document, rendered, manifest.environment, connections);
    plan.serviceSnapshot = registered;
    return plan;
}

void ProjectProvisioner::registerExisting(const ServiceInstance &instance,
                                          const ProjectServiceSpecification &specification, const Site &site)
{
    specification.validate();
    const ServiceInstance *registered = nullptr;
    for (const ServiceInstance &candidate : m_services->instances()) {
        if (candidate.id == instance.id) {
            registered = &candidate;
        }
    }
    if (m_isBusy || !registered || registered->kind != specification.kind ||
        registered->version != specification.version) {
        throw KIVError(QStringLiteral(
            "The project's database changed before it could be associated. Its data was preserved."));
    }
    auto [bindings, data] = readBindings(site);
    const auto bound = bindings.instances.find(specification.id);
    bool conflicts = bound != bindings.instances.end() && bound->second != instance.id;
    for (const auto &[declaration, boundInstance] : bindings.instances) {
        conflicts = conflicts || (declaration != specification.id && boundInstance == instance.id);
    }
    if (conflicts) {
        throw KIVError(QStringLiteral(
            "This project already has a different service association. Its data was preserved."));
    }
    bindings.instances[specification.id] = instance.id;
    writeBindings(site, bindings);
}

void ProjectProvisioner::checkReview(const ProjectProvisioningPlan &plan,
                                     const CancellationToken &cancel) const
{
    cancel.throwIfCancelled();
    if (resolvedProject(plan.site) != plan.project || m_services->instances() != plan.serviceSnapshot) {
        refuseChangedReview();
    }
    if (!plan.manifest.environment.empty() &&
        ProjectEnvironmentSnapshot::read(plan.project) != plan.environmentSnapshot) {
        refuseChangedReview();
    }
    if (readBindings(plan.site).second != plan.bindingsSnapshot) {
        refuseChangedReview();
    }
}

} // namespace kiv

// Carrying out a reviewed provisioning plan, and undoing what a failed run did to the registry.
#include "core/projects/ProjectProvisioner.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <memory>

#include <QFile>
#include <QUuid>

#include "core/foundation/FileCommit.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/SystemError.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/projects/ProjectEnvironmentDocument.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {

namespace {

const QString ellipsis = QStringLiteral("\u2026");

[[noreturn]] void refuseChangedFiles()
{
    throw KIVError(
        QStringLiteral("Project configuration changed while services were starting. Review provisioning "
                       "again; existing files were preserved."));
}

[[noreturn]] void refuseChangedService()
{
    throw KIVError(QStringLiteral(
        "A project service changed before provisioning completed. Existing files were preserved."));
}

const ServiceInstance *registeredInstance(const ServiceManager &services, const QUuid &id)
{
    for (const ServiceInstance &instance : services.instances()) {
        if (instance.id == id) {
            return &instance;
        }
    }
    return nullptr;
}

/// A port the review found free may have been taken since by a program KIV does not manage;
/// registering an instance on it would fail later with a less clear message.
void requireFreePorts(const PlannedProjectService &service)
{
    for (const int port : ports(service.specification.kind, service.port)) {
        if (port >= 1 && port <= 65535 && ServiceManager::portIsOpen(port)) {
            throw KIVError(
                QStringLiteral("Port %1 became occupied after review. The existing server was left "
                               "untouched.")
                    .arg(port));
        }
    }
}

/// Writes the reviewed `.env` bytes to a new backup file that never replaces an existing one.
QString writeBackup(const QString &folder, const QByteArray &bytes)
{
    KIVPaths::ensureDirectory(folder);
    const QString path = folder + QStringLiteral("/env-") +
                         QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() +
                         QStringLiteral(".backup");
    const FileDescriptor file(open(QFile::encodeName(path).constData(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.isOpen()) {
        throwSystemError(errno, path);
    }
    file.writeAll(bytes, path);
    if (fchmod(file.get(), 0600) != 0) {
        throwSystemError(errno, path);
    }
    return path;
}

} // namespace

/// What one run has done so far, for the files it writes and for its rollback.
struct ProjectProvisioner::Run
{
    /// Declaration id -> the instance that serves it.
    std::map<QString, ServiceInstance> resolved;
    std::vector<ServiceInstance> created;
    std::vector<ServiceInstance> started;
    /// Each instance whose start-at-launch flag this run changed, with the flag before.
    std::vector<std::pair<ServiceInstance, bool>> startFlagChanges;
    std::map<QString, std::map<QString, QString>> connections;
    std::optional<QString> backup;
};

QCoro::Task<ProjectProvisioningResult> ProjectProvisioner::apply(ProjectProvisioningPlan plan,
                                                                 bool installMissing,
                                                                 bool overwriteExistingValues,
                                                                 CancellationToken cancel)
{
    WorkspaceCoexistence::require(m_root.path());
    if (m_isBusy || m_services->isBusy()) {
        throw KIVError(
            QStringLiteral("Wait for the current service operation before provisioning this project."));
    }
    if (plan.requiresInstall() && !installMissing) {
        throw KIVError(
            QStringLiteral("This project needs service downloads. Review and explicitly include those "
                           "installations before provisioning."));
    }
    if (plan.requiresOverwriteApproval() && !overwriteExistingValues) {
        throw KIVError(QStringLiteral("Existing .env values would change. Review the listed variables and "
                                      "explicitly approve replacing them."));
    }
    checkReview(plan, cancel);

    // The page that owns this provisioner may close while services download and start. The run
    // then still has to finish or undo what it did, so it is carried out by a provisioner of its
    // own, which this one mirrors for as long as it lives.
    const auto runner = std::make_unique<ProjectProvisioner>(m_root, m_services);
    connect(runner.get(), &ProjectProvisioner::changed, this,
            [this, source = runner.get()] { mirror(*source); });
    co_return co_await runner->carryOut(std::move(plan), std::move(cancel));
}

void ProjectProvisioner::mirror(const ProjectProvisioner &runner)
{
    if (m_isBusy == runner.m_isBusy && m_operation == runner.m_operation) {
        return;
    }
    m_isBusy = runner.m_isBusy;
    m_operation = runner.m_operation;
    Q_EMIT changed();
}

QCoro::Task<ProjectProvisioningResult> ProjectProvisioner::carryOut(ProjectProvisioningPlan plan,
                                                                    CancellationToken cancel)
{
    setBusy(true);

    Run run;
    ProjectProvisioningResult result;
    std::exception_ptr failure;
    try {
        co_await downloadEngines(plan, cancel);
        checkReview(plan, cancel);
        co_await provisionServices(plan, run, cancel);
        checkBeforeWriting(plan, run, cancel);
        for (const ServiceInstance &created : run.created) {
            m_services->finishCopy(created);
        }
        result = writeFiles(plan, run);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await rollBack(run);
        std::rethrow_exception(failure);
    }
    setOperation(QString());
    setBusy(false);
    co_return result;
}

QCoro::Task<> ProjectProvisioner::downloadEngines(const ProjectProvisioningPlan &plan,
                                                  CancellationToken cancel)
{
    for (const PlannedProjectService &service : plan.services) {
        if (!service.needsInstall) {
            continue;
        }
        const ServiceKind kind = service.specification.kind;
        const QString version = service.specification.version;
        cancel.throwIfCancelled();
        setOperation(QStringLiteral("Installing ") + title(kind) + ellipsis);
        // The token reaches the service manager's download, so cancelling the run stops it.
        co_await m_services->install(kind, version, cancel);
        cancel.throwIfCancelled();
        if (!m_services->executable(kind, version)) {
            throw KIVError(m_services->lastError().value_or(
                QStringLiteral("The service runtime could not be installed.")));
        }
    }
}

QCoro::Task<> ProjectProvisioner::provisionServices(const ProjectProvisioningPlan &plan, Run &run,
                                                    CancellationToken cancel)
{
    for (const PlannedProjectService &service : plan.services) {
        cancel.throwIfCancelled();
        const ProjectServiceSpecification &specification = service.specification;
        const ServiceInstance *existing = service.existingInstanceID
                                              ? registeredInstance(*m_services, *service.existingInstanceID)
                                              : nullptr;
        ServiceInstance instance;
        if (existing) {
            instance = *existing;
        } else {
            requireFreePorts(service);
            // Unfinished until just before the site's files are written: a run that KIV's end cuts
            // short leaves no service behind, as the next launch removes a marked instance with its
            // folder (an end during the write itself leaves the services, never files naming none).
            instance = m_services->create(specification.kind,
                                          plan.site.name + QStringLiteral(" \u00B7 ") + specification.id,
                                          service.port, specification.version, true, managedUsernameKiv,
                                          ServiceManager::InstanceData::unfinishedCreation);
            run.created.push_back(instance);
        }
        run.resolved[specification.id] = instance;

        if (!m_services->status(instance.id).isRunning()) {
            setOperation(QStringLiteral("Starting ") + specification.id + ellipsis);
            run.started.push_back(instance);
            const std::optional<PostgresAuthPolicy> noPolicy;
            co_await m_services->startProcess(instance, false, noPolicy, cancel);
            cancel.throwIfCancelled();
            const ServiceStatus status = m_services->status(instance.id);
            if (!status.isRunning()) {
                throw KIVError(status.error().value_or(specification.id + QStringLiteral(" did not start.")));
            }
        }
        if (specification.database) {
            const QString database = *specification.database;
            setOperation(QStringLiteral("Preparing ") + database + ellipsis);
            co_await prepareDatabase(database, instance, cancel);
        }
        if (specification.autoStart != instance.autoStart) {
            m_services->setAutoStart(specification.autoStart, instance);
            run.startFlagChanges.emplace_back(instance, instance.autoStart);
            run.resolved[specification.id].autoStart = specification.autoStart;
        }
    }
}

void ProjectProvisioner::checkBeforeWriting(const ProjectProvisioningPlan &plan, Run &run,
                                            const CancellationToken &cancel) const
{
    cancel.throwIfCancelled();
    if (!plan.manifest.environment.empty() &&
        ProjectEnvironmentSnapshot::read(plan.project) != plan.environmentSnapshot) {
        refuseChangedFiles();
    }
    if (readBindings(plan.site).second != plan.bindingsSnapshot) {
        refuseChangedFiles();
    }
    for (const PlannedProjectService &service : plan.services) {
        const auto resolved = run.resolved.find(service.id());
        const ServiceInstance *registered =
            resolved == run.resolved.end() ? nullptr : registeredInstance(*m_services, resolved->second.id);
        if (!registered || registered->kind != resolved->second.kind ||
            registered->version != resolved->second.version ||
            registered->ports() != resolved->second.ports() ||
            !m_services->status(registered->id).isRunning()) {
            refuseChangedService();
        }
        run.connections[service.id()] =
            m_services->connectionValues(*registered, service.specification.database);
    }
}

ProjectProvisioningResult ProjectProvisioner::writeFiles(const ProjectProvisioningPlan &plan, Run &run) const
{
    const std::map<QString, QString> rendered = render(plan.manifest.environment, run.connections);
    const std::optional<QByteArray> &reviewed = plan.environmentSnapshot.data;
    const QByteArray merged = ProjectEnvironmentDocument(reviewed).merging(rendered);
    const bool rewritesEnvironment = !rendered.empty() && (!reviewed || merged != *reviewed);

    KIVPaths::ensureDirectory(m_root.projectFolder(plan.site.id));
    if (rewritesEnvironment && reviewed) {
        run.backup = writeBackup(m_root.projectEnvironmentBackups(plan.site.id), *reviewed);
    }
    ProjectServiceBindings bindings = readBindings(plan.site).first;
    for (const auto &[declaration, instance] : run.resolved) {
        bindings.instances[declaration] = instance.id;
    }
    writeBindings(plan.site, bindings);

    if (rewritesEnvironment) {
        try {
            plan.environmentSnapshot.write(merged, plan.project);
        } catch (...) {
            // The bindings must not point at instances whose settings never reached `.env`.
            const QString path = m_root.projectServiceBindings(plan.site.id);
            try {
                if (plan.bindingsSnapshot) {
                    FileCommit::writeAtomically(path, *plan.bindingsSnapshot, 0600);
                } else {
                    QFile::remove(path);
                }
            } catch (const std::exception &) {
                // The refused write is the failure to report.
            }
            throw;
        }
    }

    ProjectProvisioningResult result;
    for (const PlannedProjectService &service : plan.services) {
        result.services.push_back(run.resolved.at(service.id()));
    }
    result.sortServices();
    result.environmentBackup = run.backup;
    result.environmentUpdated = rewritesEnvironment;
    return result;
}

QCoro::Task<> ProjectProvisioner::rollBack(Run &run)
{
    for (const auto &[instance, previous] : run.startFlagChanges) {
        try {
            m_services->setAutoStart(previous, instance);
        } catch (const std::exception &) {
            // The registry may refuse while another operation holds the instance; the run's own
            // failure is what the caller learns.
        }
    }
    for (auto started = run.started.rbegin(); started != run.started.rend(); ++started) {
        const ServiceInstance instance = *started;
        co_await m_services->stop(instance);
    }
    for (auto created = run.created.rbegin(); created != run.created.rend(); ++created) {
        const ServiceInstance instance = *created;
        try {
            co_await m_services->remove(instance, false);
        } catch (const std::exception &) {
            // An instance the registry refuses to remove stays registered, with its data.
        }
    }
    setOperation(QString());
    setBusy(false);
}

} // namespace kiv

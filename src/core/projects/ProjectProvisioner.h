#pragma once

#include <map>
#include <optional>
#include <utility>

#include <QByteArray>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"
#include "core/projects/ProjectProvisioningPlan.h"
#include "core/projects/ProjectProvisioningResult.h"
#include "core/projects/ProjectServiceBindings.h"

namespace kiv {

class ServiceManager;

/// Turns the services and environment entries a project's manifest declares into a working
/// set-up, in two calls with a person in between: `preview` computes a plan and records what it
/// was computed from; `apply` proves all of that unchanged, then downloads engines, creates and
/// starts instances, creates databases, records the bindings and writes `.env` last. Each page
/// that provisions keeps its own provisioner; they share the service manager and the data
/// root's files. Lives on the main thread.
class ProjectProvisioner final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ProjectProvisioner)

public:
    /// `services` is not owned and outlives the provisioner.
    ProjectProvisioner(DataRoot root, ServiceManager *services, QObject *parent = nullptr);

    /// True while a plan is carried out.
    bool isBusy() const { return m_isBusy; }
    /// The step that waits while a plan is carried out, for display; empty otherwise.
    const QString &operation() const { return m_operation; }

    /// The plan for `manifest` on `site`. Writes nothing and changes nothing in the registry.
    /// Throws KIVError, and the refusals of the manifest check and of reading `.env`.
    ProjectProvisioningPlan preview(const ProjectManifest &manifest, const Site &site) const;

    /// Binds the existing `instance` to the declaration `specification` of `site`'s project,
    /// without creating, starting or changing any service.
    void registerExisting(const ServiceInstance &instance, const ProjectServiceSpecification &specification,
                          const Site &site);

    /// The site's bindings and the file's exact bytes (none when there is no file). Throws
    /// KIVError for a file that is too large, malformed, for another site or binds an instance
    /// twice, and the platform's error when it cannot be read.
    std::pair<ProjectServiceBindings, std::optional<QByteArray>> readBindings(const Site &site) const;

    /// The final value of every environment entry: a reference takes its service's connection
    /// value, anything else is a literal. Throws KIVError for a reference without a usable value.
    static std::map<QString, QString>
    render(const std::map<QString, QString> &environment,
           const std::map<QString, std::map<QString, QString>> &connections);

    /// Returns when nothing the plan was computed from has changed; throws KIVError otherwise,
    /// and CancellationError when `cancel` has fired.
    void checkReview(const ProjectProvisioningPlan &plan, const CancellationToken &cancel = {}) const;

    /// Creates the database `name` in the running `instance` when it is missing (MySQL, MariaDB
    /// and PostgreSQL; nothing for other kinds), with the engine's own client over loopback TCP.
    /// Never drops or alters an existing database.
    QCoro::Task<> prepareDatabase(QString name, ServiceInstance instance, CancellationToken cancel = {});

    /// Carries out a reviewed plan. `installMissing` and `overwriteExistingValues` are the user's
    /// approvals of the downloads and of replacing existing `.env` values. On failure whatever
    /// the call did to the registry is undone before the error is thrown. Destroying the
    /// provisioner meanwhile (its page closed) does not stop the run: it finishes, or undoes
    /// what it did, on its own.
    QCoro::Task<ProjectProvisioningResult> apply(ProjectProvisioningPlan plan, bool installMissing,
                                                 bool overwriteExistingValues, CancellationToken cancel = {});

Q_SIGNALS:
    /// `isBusy` or `operation` changed.
    void changed();

private:
    struct Run;

    /// Takes over `runner`'s busy state and operation, emitting `changed` when they differ.
    void mirror(const ProjectProvisioner &runner);
    /// The body of `apply`, after its refusals.
    QCoro::Task<ProjectProvisioningResult> carryOut(ProjectProvisioningPlan plan, CancellationToken cancel);
    void setBusy(bool busy);
    void setOperation(const QString &operation);
    void writeBindings(const Site &site, const ProjectServiceBindings &bindings) const;
    QCoro::Task<> downloadEngines(const ProjectProvisioningPlan &plan, CancellationToken cancel);
    QCoro::Task<> provisionServices(const ProjectProvisioningPlan &plan, Run &run, CancellationToken cancel);
    void checkBeforeWriting(const ProjectProvisioningPlan &plan, Run &run,
                            const CancellationToken &cancel) const;
    ProjectProvisioningResult writeFiles(const ProjectProvisioningPlan &plan, Run &run) const;
    QCoro::Task<> rollBack(Run &run);

    DataRoot m_root;
    ServiceManager *m_services = nullptr;
    bool m_isBusy = false;
    QString m_operation;
};

} // namespace kiv

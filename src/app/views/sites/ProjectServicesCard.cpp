#include "app/views/sites/ProjectServicesCard.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include "app/model/OperationRunner.h"
#include "app/support/BusyLine.h"
#include "app/support/ErrorLine.h"
#include "app/support/SecondaryText.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "core/foundation/ErrorReply.h"
#include "core/projects/ProjectProvisioner.h"
#include "core/projects/ProjectProvisioningResult.h"
#include "core/services/registry/ServiceManager.h"
#include "core/sites/SiteManager.h"
#include "core/software/ServiceKind.h"

namespace kiv {

namespace {

QString declaration(const ProjectServiceSpecification &service)
{
    QString text =
        service.id + QStringLiteral(": ") + title(service.kind) + QLatin1Char(' ') + service.version;
    if (service.database) {
        text += QStringLiteral(", database ") + *service.database;
    }
    return text;
}

QString planLine(const PlannedProjectService &service)
{
    QString text = QStringLiteral("• ") + declaration(service.specification) + QStringLiteral(" → ");
    text += service.isNew() ? QStringLiteral("new service on port %1").arg(service.port)
                            : QStringLiteral("existing service on port %1").arg(service.port);
    if (service.needsInstall) {
        text += QStringLiteral(" (engine download)");
    }
    return text;
}

/// What a run of the plan gave; `finished` only once the provisioner returned.
struct Outcome
{
    ProjectProvisioningResult result;
    bool finished = false;
};

QCoro::Task<> applyInto(ProjectProvisioner *provisioner, ProjectProvisioningPlan plan, bool installMissing,
                        bool overwrite, std::shared_ptr<Outcome> outcome, CancellationToken cancel)
{
    outcome->result = co_await provisioner->apply(std::move(plan), installMissing, overwrite, cancel);
    outcome->finished = true;
}

} // namespace

ProjectServicesCard::ProjectServicesCard(const SitesContext &context, QWidget *parent)
    : KIVCard(QStringLiteral("Services"), parent)
    , m_runner(context.runner)
    , m_provisioner(std::make_unique<ProjectProvisioner>(context.sites->root(), context.services))
{
    setObjectName(QStringLiteral("projectServices"));
    m_declared = plainLabel(this);
    m_declared->setObjectName(QStringLiteral("declaredServices"));
    m_declared->setWordWrap(true);
    addWidget(m_declared);
    m_preview =
        new QPushButton(Symbols::icon(QStringLiteral("eye")), QStringLiteral("Review Services…"), this);
    m_preview->setObjectName(QStringLiteral("previewServices"));
    // As wide as its text, like the other cards' buttons, not across the whole card.
    auto *previewRow = new QHBoxLayout;
    previewRow->addWidget(m_preview);
    previewRow->addStretch(1);
    addLayout(previewRow);
    m_planText = plainLabel(this);
    m_planText->setObjectName(QStringLiteral("servicePlan"));
    m_planText->setWordWrap(true);
    m_planText->setTextFormat(Qt::PlainText);
    addWidget(m_planText);
    m_allowDownloads = new QCheckBox(QStringLiteral("Download the missing service engines"), this);
    m_allowDownloads->setObjectName(QStringLiteral("approveDownloads"));
    addWidget(m_allowDownloads);
    m_allowOverwrite = new QCheckBox(QStringLiteral("Replace the values .env already has"), this);
    m_allowOverwrite->setObjectName(QStringLiteral("approveOverwrite"));
    addWidget(m_allowOverwrite);
    m_apply = new QPushButton(Symbols::icon(QStringLiteral("checkmark")), QStringLiteral("Apply"), this);
    m_apply->setObjectName(QStringLiteral("applyServices"));
    addWidget(m_apply);
    m_busy = new BusyLine(this);
    addWidget(m_busy);
    m_error = new ErrorLine(this);
    m_error->setObjectName(QStringLiteral("servicesError"));
    addWidget(m_error);
    m_result = secondaryText(QString(), this);
    m_result->setObjectName(QStringLiteral("servicesResult"));
    addWidget(m_result);

    connect(m_preview, &QPushButton::clicked, this, &ProjectServicesCard::preview);
    connect(m_apply, &QPushButton::clicked, this, &ProjectServicesCard::apply);
    connect(m_allowDownloads, &QCheckBox::toggled, this, &ProjectServicesCard::updateControls);
    connect(m_allowOverwrite, &QCheckBox::toggled, this, &ProjectServicesCard::updateControls);
    connect(m_provisioner.get(), &ProjectProvisioner::changed, this, [this] {
        m_busy->setText(m_provisioner->isBusy() ? m_provisioner->operation() : QString());
        if (m_provisioner->isBusy() && m_busy->text().isEmpty()) {
            m_busy->setText(QStringLiteral("Provisioning services…"));
        }
        updateControls();
    });
    showPlan();
}

ProjectServicesCard::~ProjectServicesCard() = default;

void ProjectServicesCard::show(const Site &site)
{
    const bool another = !m_site || m_site->id != site.id || m_site->path != site.path;
    m_site = site;
    if (another) {
        reload();
    }
}

void ProjectServicesCard::reload()
{
    if (!m_site || m_provisioner->isBusy()) {
        return;
    }
    m_plan.reset();
    m_error->setMessage(std::nullopt);
    m_result->clear();
    readManifest();
    showPlan();
}

void ProjectServicesCard::readManifest()
{
    m_manifest.reset();
    const QString file = ProjectManifest::file(m_site->path);
    if (!QFileInfo::exists(file)) {
        setVisible(false);
        return;
    }
    try {
        m_manifest = ProjectManifest::read(file);
    } catch (...) {
        m_error->setMessage(errorReply(std::current_exception()).sentence);
    }
    const bool declares = m_manifest && !m_manifest->services.empty();
    setVisible(declares || !m_error->message().isEmpty());
    QStringList lines;
    if (m_manifest) {
        for (const ProjectServiceSpecification &service : m_manifest->services) {
            lines << declaration(service);
        }
    }
    m_declared->setText(lines.join(QLatin1Char('\n')));
}

void ProjectServicesCard::preview()
{
    if (!m_site || !m_manifest) {
        return;
    }
    m_error->setMessage(std::nullopt);
    m_result->clear();
    try {
        m_plan = m_provisioner->preview(*m_manifest, *m_site);
    } catch (...) {
        m_plan.reset();
        m_error->setMessage(errorReply(std::current_exception()).sentence);
    }
    m_allowDownloads->setChecked(false);
    m_allowOverwrite->setChecked(false);
    showPlan();
}

void ProjectServicesCard::showPlan()
{
    QStringList lines;
    if (m_plan) {
        for (const PlannedProjectService &service : m_plan->services) {
            lines << planLine(service);
        }
        for (const ProjectEnvironmentChange &change : m_plan->environmentChanges) {
            lines << QStringLiteral("• .env %1 = %2%3")
                         .arg(change.key, change.proposed,
                              change.replacesExisting ? QStringLiteral(" (replaces the current value)")
                                                      : QString());
        }
    }
    m_planText->setText(lines.join(QLatin1Char('\n')));
    m_planText->setVisible(m_plan.has_value());
    m_allowDownloads->setVisible(m_plan && m_plan->requiresInstall());
    m_allowOverwrite->setVisible(m_plan && m_plan->requiresOverwriteApproval());
    m_apply->setVisible(m_plan.has_value());
    updateControls();
}

void ProjectServicesCard::updateControls()
{
    const bool busy = m_provisioner->isBusy();
    m_preview->setEnabled(!busy && m_manifest.has_value());
    const bool approved = m_plan && (!m_plan->requiresInstall() || m_allowDownloads->isChecked()) &&
                          (!m_plan->requiresOverwriteApproval() || m_allowOverwrite->isChecked());
    m_apply->setEnabled(!busy && approved);
}

void ProjectServicesCard::apply()
{
    if (!m_plan) {
        return;
    }
    m_runner->launch(this, applyPlan(*m_plan, m_allowDownloads->isChecked(), m_allowOverwrite->isChecked()));
}

QCoro::Task<> ProjectServicesCard::applyPlan(ProjectProvisioningPlan plan, bool installMissing,
                                             bool overwrite)
{
    QPointer<ProjectServicesCard> self(this);
    auto outcome = std::make_shared<Outcome>();
    ProjectProvisioner *provisioner = m_provisioner.get();
    const QString title = QStringLiteral("Provisioned services for ") + plan.site.name;
    m_error->setMessage(std::nullopt);
    m_result->clear();
    // Turned off at once, so a second press cannot carry out the same plan again.
    m_apply->setEnabled(false);
    m_preview->setEnabled(false);
    m_busy->setText(QStringLiteral("Provisioning services…"));
    // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
    RunStep operation = [provisioner, plan, installMissing, overwrite, outcome](CancellationToken cancel) {
        return applyInto(provisioner, plan, installMissing, overwrite, outcome, cancel);
    };
    co_await m_runner->perform(title, std::move(operation));
    if (!self) {
        co_return;
    }
    m_busy->setText(QString());
    if (outcome->finished) {
        QStringList names;
        for (const ServiceInstance &instance : outcome->result.services) {
            names << QStringLiteral("%1 on port %2").arg(instance.name).arg(instance.port);
        }
        m_result->setText(QStringLiteral("Ready: ") + names.join(QStringLiteral(", ")) +
                          (outcome->result.environmentUpdated ? QStringLiteral(". .env was updated.")
                                                              : QStringLiteral(".")));
        m_plan.reset();
    } else {
        m_error->setMessage(m_runner->error());
    }
    showPlan();
}

} // namespace kiv

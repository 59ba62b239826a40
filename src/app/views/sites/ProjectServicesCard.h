#pragma once

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/support/KIVCard.h"
#include "app/views/sites/SitesContext.h"
#include "core/projects/ProjectManifest.h"
#include "core/projects/ProjectProvisioningPlan.h"
#include "core/sites/Site.h"

class QCheckBox;
class QPushButton;

namespace kiv {

class BusyLine;
class ErrorLine;
class ProjectProvisioner;

/// The services the project's manifest declares and their review-then-apply provisioning: the
/// plan is previewed first (which instances are reused or created, which engines are downloaded,
/// which `.env` lines change), downloads and replacing existing values need the user's approval,
/// and only the reviewed plan is carried out.
class ProjectServicesCard final : public KIVCard
{
    Q_OBJECT
public:
    explicit ProjectServicesCard(const SitesContext &context, QWidget *parent = nullptr);
    ~ProjectServicesCard() override;

    void show(const Site &site);
    /// Reads the manifest again, after the pane wrote it.
    void reload();

private:
    void readManifest();
    void preview();
    void apply();
    QCoro::Task<> applyPlan(ProjectProvisioningPlan plan, bool installMissing, bool overwrite);
    void showPlan();
    void updateControls();

    Ref<OperationRunner> m_runner;
    std::unique_ptr<ProjectProvisioner> m_provisioner;
    std::optional<Site> m_site;
    std::optional<ProjectManifest> m_manifest;
    std::optional<ProjectProvisioningPlan> m_plan;
    QLabel *m_declared = nullptr;
    QPushButton *m_preview = nullptr;
    QLabel *m_planText = nullptr;
    QCheckBox *m_allowDownloads = nullptr;
    QCheckBox *m_allowOverwrite = nullptr;
    QPushButton *m_apply = nullptr;
    BusyLine *m_busy = nullptr;
    ErrorLine *m_error = nullptr;
    QLabel *m_result = nullptr;
};

} // namespace kiv

#pragma once

#include <qcoro/qcorotask.h>

#include <QDialog>

#include "app/views/sites/SitesContext.h"
#include "core/projects/ProjectManifest.h"
#include "core/sites/Site.h"

class QPushButton;

namespace kiv {

class BusyLine;
class BusySheetLock;
class ErrorLine;

/// The review of a kiv.json import: each site setting the file would change, with its current
/// value and the file's. "Apply Configuration" reviews the file again against the stored site and
/// saves the result through the model's site reconfiguration; a refusal keeps the sheet open with
/// its sentence.
class ManifestImportSheet final : public QDialog
{
    Q_OBJECT
public:
    /// `site` is the record the review started from; applying expects to find it stored unchanged.
    ManifestImportSheet(const SitesContext &context, Site site, ProjectManifest manifest,
                        QWidget *parent = nullptr);

    bool isApplying() const;

private:
    QCoro::Task<> apply();
    void setApplying(bool applying);

    Ref<OperationRunner> m_runner;
    Ref<SiteManager> m_sites;
    Ref<AppSiteSettings> m_settings;
    Ref<AppViewState> m_state;
    Site m_site;
    ProjectManifest m_manifest;
    /// Held while the import is applied: Escape and the window's close button do nothing then.
    BusySheetLock *m_lock = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_apply = nullptr;
    ErrorLine *m_error = nullptr;
    BusyLine *m_progress = nullptr;
};

} // namespace kiv

#pragma once

#include <qcoro/qcorotask.h>

#include <QDialog>

#include "core/projects/ProjectManifest.h"
#include "core/sites/Site.h"

class QPushButton;

namespace kiv {

class AppModel;
class ErrorLine;

/// The review of a kiv.json import: each site setting the file would change, with its current and
/// proposed value. "Apply Changes" saves the reviewed record through the model's site
/// reconfiguration; a failure keeps the sheet open with its sentence.
class ManifestImportSheet final : public QDialog
{
    Q_OBJECT
public:
    ManifestImportSheet(AppModel *model, Site site, ProjectManifest manifest, QWidget *parent = nullptr);

private:
    QCoro::Task<> apply();

    AppModel *m_model = nullptr; // not owned
    Site m_site;
    ProjectManifest m_manifest;
    QPushButton *m_apply = nullptr;
    ErrorLine *m_error = nullptr;
};

} // namespace kiv

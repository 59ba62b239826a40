#pragma once

#include <optional>

#include <QDialog>
#include <qcoro/qcorotask.h>

#include "app/views/sites/SitesContext.h"
#include "core/sites/Site.h"

class QCheckBox;
class QFormLayout;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QToolButton;

namespace kiv {

class BusyLine;
class BusySheetLock;
class ErrorLine;

/// The sheet that edits one site's settings: a copy of the record the detail pane showed, saved
/// with one call of the model's site reconfiguration, which refuses when the stored record
/// changed since the sheet opened. A refusal keeps the sheet open with everything typed.
class SiteConfigurationSheet final : public QDialog
{
    Q_OBJECT
public:
    SiteConfigurationSheet(const SitesContext &context, Site site, QWidget *parent = nullptr);

    bool isSaving() const;

private:
    void makeForm(QFormLayout *rows);
    QWidget *makeFrontControllerRow(const Site &site);
    void addHeaderRows(QFormLayout *rows, const Site &site);
    void chooseRows(QFormLayout *rows, QWidget *front);
    /// The edited copy: the shown record with every field's value.
    Site edited() const;
    QCoro::Task<> save();
    void setSaving(bool saving);

    Ref<OperationRunner> m_runner;
    Ref<AppSiteSettings> m_settings;
    Ref<AppViewState> m_state;
    /// The record as it was when the sheet opened; the save expects to find it stored unchanged.
    Site m_original;
    /// Held while a save runs: Escape and the window's close button do nothing then.
    BusySheetLock *m_lock = nullptr;
    bool m_proxyTargetEdited = false;

    QWidget *m_form = nullptr;
    QLineEdit *m_name = nullptr;
    QLineEdit *m_localHost = nullptr;
    QLineEdit *m_aliases = nullptr;
    QSpinBox *m_port = nullptr;
    QLineEdit *m_proxyTarget = nullptr;
    QLineEdit *m_nodeScript = nullptr;
    QLineEdit *m_group = nullptr;
    QLineEdit *m_documentRoot = nullptr;
    QLineEdit *m_frontController = nullptr;
    QSpinBox *m_workers = nullptr;
    QCheckBox *m_spaFallback = nullptr;
    QCheckBox *m_directoryListing = nullptr;
    QToolButton *m_headersToggle = nullptr;
    QWidget *m_headersBox = nullptr;
    QPlainTextEdit *m_headers = nullptr;
    ErrorLine *m_error = nullptr;
    BusyLine *m_progress = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_save = nullptr;
};

} // namespace kiv

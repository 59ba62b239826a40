#pragma once

#include <QDialog>
#include <qcoro/qcorotask.h>

#include "app/views/sites/SitesContext.h"
#include "core/foundation/CancellationToken.h"

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QFormLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace kiv {

class BusyLine;
class BusySheetLock;
class ErrorLine;
enum class RuntimeFamily;
struct SiteCreationRequest;

/// The sheet that adds a site: links an existing folder, or creates a Laravel, WordPress,
/// phpMyAdmin, static or proxy site. Holds the form as view state only; the creation runs
/// through the operation runner and keeps the sheet open with its one sentence when it fails.
class AddSiteSheet final : public QDialog
{
    Q_OBJECT
public:
    explicit AddSiteSheet(SitesContext context, QWidget *parent = nullptr);

    bool isCreating() const;

private:
    QWidget *makeInputs();
    void addKindForms(QVBoxLayout *inputs);
    QHBoxLayout *makeButtonRow();
    void connectControls();
    QWidget *makeLaravelForm();
    QWidget *makeWordPressForm();
    QWidget *makePHPMyAdminForm();
    QComboBox *makeRuntimePicker(RuntimeFamily family, const QString &objectName);

    QString kind() const;
    void kindChosen();
    void updateForm();
    void fillRuntimePicker(QComboBox *picker, RuntimeFamily family);
    void fillServers();
    void fillPHPMyAdminRuntimes();
    QString creationProgress() const;
    void primaryPressed();
    void cancelPressed();
    SiteCreationRequest request() const;
    QCoro::Task<> create();
    void setCreating(bool creating);

    SitesContext m_context;
    /// Held while a creation runs: Escape and the window's close button do nothing then.
    BusySheetLock *m_lock = nullptr;
    CancellationToken m_cancel;
    /// The chosen database server, kept apart from its picker so a server that disappears
    /// meanwhile is still the user's choice.
    QString m_phpMyAdminServer = QStringLiteral("local");

    /// Everything the user types or picks; disabled as one while a creation runs.
    QWidget *m_inputs = nullptr;
    QComboBox *m_kind = nullptr;
    QLabel *m_existingHelp = nullptr;
    QLineEdit *m_name = nullptr;
    QLineEdit *m_proxyTarget = nullptr;
    QWidget *m_laravel = nullptr;
    QComboBox *m_starterKit = nullptr;
    QFormLayout *m_laravelRows = nullptr;
    QComboBox *m_authentication = nullptr;
    QCheckBox *m_teams = nullptr;
    QComboBox *m_testing = nullptr;
    QComboBox *m_laravelPHP = nullptr;
    QComboBox *m_laravelNode = nullptr;
    QToolButton *m_options = nullptr;
    QWidget *m_optionsBox = nullptr;
    QCheckBox *m_installNode = nullptr;
    QCheckBox *m_boost = nullptr;
    QCheckBox *m_initializeGit = nullptr;
    QWidget *m_wordPress = nullptr;
    QLineEdit *m_wordPressTitle = nullptr;
    QLineEdit *m_wordPressAdministrator = nullptr;
    QLineEdit *m_wordPressEmail = nullptr;
    QLineEdit *m_wordPressPassword = nullptr;
    QComboBox *m_wordPressPHP = nullptr;
    QLabel *m_wordPressNote = nullptr;
    QWidget *m_phpMyAdmin = nullptr;
    QComboBox *m_server = nullptr;
    QFormLayout *m_phpMyAdminRows = nullptr;
    QLabel *m_host = nullptr;
    QLineEdit *m_port = nullptr;
    QComboBox *m_phpMyAdminPHP = nullptr;
    QLabel *m_phpMyAdminNote = nullptr;
    QLabel *m_staticNote = nullptr;
    QLabel *m_proxyNote = nullptr;
    ErrorLine *m_error = nullptr;
    /// The error line refuses the typed name (else it tells why the last creation failed): it
    /// goes when the name changes or its field goes away, a failure when another kind is chosen.
    bool m_errorConcernsName = false;
    BusyLine *m_progress = nullptr;
    QPushButton *m_cancelButton = nullptr;
    QPushButton *m_primary = nullptr;
};

} // namespace kiv

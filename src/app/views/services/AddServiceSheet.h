#pragma once

#include <functional>
#include <optional>
#include <set>

#include <QDialog>
#include <qcoro/qcorotask.h>

#include "app/support/Ref.h"
#include "core/foundation/CancellationToken.h"
#include "core/software/ServiceKind.h"

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTimer;

namespace kiv {

class AppViewState;
class ErrorLine;
class ExternalDatabaseManager;
class OperationRunner;
class ServiceInstallationStatus;
class ServiceManager;
struct ExternalDatabaseConnection;

/// The sheet that adds a managed service: kind, name, engine version, port and start at open,
/// with a background check that the port is free. "Add & Start" installs the engine when needed,
/// registers the instance, selects it and starts it.
class AddServiceSheet final : public QDialog
{
    Q_OBJECT
public:
    /// The connect-database wizard over `parent`, starting from `initial`; `onFinish` runs just
    /// before it closes after finishing. `parent` deletes it when it closes.
    using ConnectDatabaseSheetMaker = std::function<QDialog *(
        ExternalDatabaseConnection initial, std::function<void()> onFinish, QWidget *parent)>;

    /// What the sheet works with. None is owned; all outlive the sheet.
    struct Context
    {
        Ref<OperationRunner> runner;
        /// An added service becomes its selection.
        Ref<AppViewState> viewState;
        Ref<ServiceManager> services;
        /// A server KIV does not manage is matched against these, or handed to the wizard
        /// `makeConnectSheet` makes.
        Ref<ExternalDatabaseManager> externalDatabases;
        ConnectDatabaseSheetMaker makeConnectSheet;
    };

    explicit AddServiceSheet(Context context, QWidget *parent = nullptr);

    void reject() override;
    bool isCheckingPort() const { return m_checkingPort; }

private:
    QWidget *makeForm();
    QWidget *makeConflict();
    QDialogButtonBox *makeButtons();
    void connectControls();
    void kindChanged();
    /// The version choices of the chosen kind as the catalogue now has them; the chosen one stays.
    void refillVersions();
    /// Refreshes the catalogue when due, then the version choices; a failed check is shown.
    QCoro::Task<> refreshCatalogue();
    void followRequest();
    void followState();
    void schedulePortCheck();
    QCoro::Task<> checkPort();
    QCoro::Task<> add();
    void useExistingServer();
    ServiceKind kind() const;
    std::set<int> reservedPorts() const;
    QString portCheckID() const;

    Ref<OperationRunner> m_runner;
    Ref<AppViewState> m_viewState;
    Ref<ServiceManager> m_services;
    Ref<ExternalDatabaseManager> m_externalDatabases;
    ConnectDatabaseSheetMaker m_makeConnectSheet;
    QComboBox *m_kind = nullptr;
    QLineEdit *m_name = nullptr;
    QComboBox *m_version = nullptr;
    QSpinBox *m_port = nullptr;
    QLabel *m_secondPortTitle = nullptr;
    QLabel *m_secondPort = nullptr;
    QCheckBox *m_autoStart = nullptr;
    QLabel *m_explanation = nullptr;
    QWidget *m_form = nullptr;
    QWidget *m_conflict = nullptr;
    QLabel *m_conflictTitle = nullptr;
    QPushButton *m_showExisting = nullptr;
    QPushButton *m_useExisting = nullptr;
    ServiceInstallationStatus *m_status = nullptr;
    ErrorLine *m_error = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_addButton = nullptr;
    QTimer *m_portDelay = nullptr;
    QString m_portCheckID;
    bool m_checkingPort = true;
    std::optional<int> m_conflictingPort;
    bool m_adding = false;
    /// A press waits for the port check of a port just edited, then adds.
    bool m_addWaitingForCheck = false;
    /// Until the first check answers, the sheet has nothing to offer yet.
    bool m_portCheckedOnce = false;
    bool m_cancelling = false;
    CancellationToken m_addCancel;
};

} // namespace kiv

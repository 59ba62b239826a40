#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>

#include <QDialog>

#include "app/views/runtimes/RuntimesContext.h"
#include "core/foundation/CancellationToken.h"
#include "core/foundation/StepRunner.h"
#include "core/php/InspectorPHPSetting.h"
#include "core/php/InspectorPHPSettingsSnapshot.h"
#include "core/software/RuntimeInstallation.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QTabBar;

namespace kiv {

class BusySheetLock;
class PHPExtensionManager;
class PHPExtensionsTab;

/// The PHP settings of one runtime, in two tabs: four php.ini settings of this version, each
/// Default (the global value) or Custom, saved with a backup of the previous file; and the
/// runtime's extensions. Every change goes through the model's reconfiguration, which validates
/// the configuration, restarts the running sites on this runtime and puts everything back when a
/// step fails. Deletes itself when closed.
class PHPSettingsSheet final : public QDialog
{
    Q_OBJECT
public:
    /// The context's `sources` name the hosts the runtime's extensions come from; read here only.
    PHPSettingsSheet(const RuntimesContext &context, RuntimeInstallation installation,
                     QWidget *parent = nullptr);
    ~PHPSettingsSheet() override;

    /// A load, a save, an extension change or a runtime operation elsewhere runs.
    bool isBusy() const;
    /// The sheet's own load, save or extension change runs; while it does the form is held.
    bool isWorking() const;
    /// The message area's text: the first invalid Custom value's message, else the last failure.
    std::optional<QString> message() const;
    /// Runs `work` as the sheet's one operation, then reloads the extension list; nothing while
    /// busy.
    void perform(RunStep work);
    /// Where the last save kept the previous file.
    const std::optional<QString> &backup() const { return m_backup; }
    void setBackup(std::optional<QString> backup);

protected:
    void showEvent(QShowEvent *event) override;

private:
    struct SettingRow
    {
        QComboBox *source = nullptr;
        QLineEdit *field = nullptr;
    };

    QWidget *makeSettingsTab();
    QWidget *makeButtonRow();
    /// The Custom values.
    std::map<InspectorPHPSetting, QString> changes() const;
    bool hasChanges() const;
    std::optional<QString> validationError() const;
    void chooseSource(InspectorPHPSetting setting, bool custom);
    void showValues();
    void updateState();
    QCoro::Task<> reload(CancellationToken cancel);
    void startSave();
    QCoro::Task<> save(CancellationToken cancel);
    QCoro::Task<> runOperation(RunStep work, CancellationToken cancel);

    Ref<OperationRunner> m_runner;
    Ref<RuntimeManager> m_runtimes;
    Ref<AppRuntimeChanges> m_changes;
    Ref<AppViewState> m_state;
    /// Held while the sheet is busy: nothing closes the sheet while its work runs.
    BusySheetLock *m_lock = nullptr;
    RuntimeInstallation m_installation;
    /// Shared with the work in flight, which may outlive a sheet that is deleted meanwhile.
    std::shared_ptr<PHPExtensionManager> m_extensions;
    std::optional<InspectorPHPSettingsSnapshot> m_snapshot;
    std::map<InspectorPHPSetting, QString> m_values;
    std::set<InspectorPHPSetting> m_overrides;
    std::map<InspectorPHPSetting, QString> m_globalValues;
    bool m_isLoading = false;
    bool m_isSaving = false;
    std::optional<CancellationToken> m_operation;
    CancellationToken m_loadCancel;
    std::optional<QString> m_error;
    std::optional<QString> m_backup;

    QProgressBar *m_busy = nullptr;
    QTabBar *m_tabs = nullptr;
    QStackedWidget *m_tabStack = nullptr;
    QStackedWidget *m_settingsStack = nullptr;
    QLabel *m_settingsPlaceholder = nullptr;
    std::map<InspectorPHPSetting, SettingRow> m_rows;
    QLabel *m_location = nullptr;
    QPushButton *m_reload = nullptr;
    QLabel *m_saved = nullptr;
    PHPExtensionsTab *m_extensionsTab = nullptr;
    QScrollArea *m_messageArea = nullptr;
    QLabel *m_message = nullptr;
    QPushButton *m_showBackup = nullptr;
    QPushButton *m_cancelOperation = nullptr;
    QPushButton *m_done = nullptr;
    QPushButton *m_save = nullptr;
    class CopyButton *m_copyLocation = nullptr;
};

} // namespace kiv

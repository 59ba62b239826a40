#pragma once

#include <map>
#include <optional>

#include <QDialog>

#include "app/views/runtimes/RuntimesContext.h"
#include "core/php/InspectorPHPSetting.h"
#include "core/php/InspectorPHPSettingsSnapshot.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace kiv {

class BusySheetLock;

/// Edits the four PHP settings every managed PHP version inherits unless it sets its own. Saving
/// goes through the model, which re-applies the PHP configuration, restarts the running PHP sites
/// and restores the previous defaults when a step fails. Deletes itself when closed.
class PHPGlobalDefaultsSheet final : public QDialog
{
    Q_OBJECT
public:
    explicit PHPGlobalDefaultsSheet(const RuntimesContext &context, QWidget *parent = nullptr);

    bool isSaving() const;
    /// The message shown in orange: the first invalid field's, else the last load or save failure.
    std::optional<QString> message() const;

protected:
    void showEvent(QShowEvent *event) override;

private:
    std::map<InspectorPHPSetting, QString> fileValues() const;
    std::optional<QString> validationError() const;
    void reload();
    void startSave();
    QCoro::Task<> save();
    void updateState();

    Ref<OperationRunner> m_runner;
    Ref<RuntimeManager> m_runtimes;
    Ref<AppRuntimeChanges> m_changes;
    std::optional<InspectorPHPSettingsSnapshot> m_snapshot;
    std::map<InspectorPHPSetting, QString> m_values;
    /// Held while the defaults are saved: Escape and the window's close button do nothing then.
    BusySheetLock *m_lock = nullptr;
    std::optional<QString> m_error;

    QLabel *m_subtitle = nullptr;
    QWidget *m_fields = nullptr;
    std::map<InspectorPHPSetting, QLineEdit *> m_edits;
    QLabel *m_message = nullptr;
    QProgressBar *m_busy = nullptr;
    QLabel *m_applying = nullptr;
    QPushButton *m_reload = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_save = nullptr;
};

} // namespace kiv

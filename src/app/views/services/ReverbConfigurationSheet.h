#pragma once

#include <functional>
#include <optional>

#include <QDialog>
#include <qcoro/qcorotask.h>

#include "app/views/services/ServicesContext.h"
#include "core/creators/ReverbInstance.h"
#include "core/foundation/CancellationToken.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

namespace kiv {

class BusyLine;
class ErrorLine;

/// The sheet that creates a local WebSocket server, or edits the name, port, allowed origins and
/// start flag of one: creating installs the server's private host for the chosen PHP through the
/// app's operation runner, which can be cancelled; nothing typed is lost when it fails.
class ReverbConfigurationSheet final : public QDialog
{
    Q_OBJECT
public:
    using Completion = std::function<void(const ReverbInstance &)>;
    ReverbConfigurationSheet(const ServicesContext &context, std::optional<ReverbInstance> existing,
                             Completion completion, QWidget *parent = nullptr);
    ~ReverbConfigurationSheet() override;

    void reject() override;
    void save();
    bool isSaving() const { return m_saving; }

private:
    QCoro::Task<> create(QString name, std::int64_t port, QStringList origins, bool autoStart);
    void follow();
    std::vector<RuntimeInstallation> runtimes() const;
    std::optional<RuntimeInstallation> runtime() const;

    Ref<OperationRunner> m_runner;
    Ref<ReverbManager> m_reverb;
    Ref<RuntimeManager> m_runtimes;
    std::optional<ReverbInstance> m_existing;
    Completion m_completion;
    QLineEdit *m_name = nullptr;
    QLineEdit *m_port = nullptr;
    QLineEdit *m_origins = nullptr;
    QCheckBox *m_autoStart = nullptr;
    QComboBox *m_php = nullptr;
    ErrorLine *m_error = nullptr;
    /// The error line refuses what was typed; it goes as soon as the fields are edited.
    bool m_inputRefused = false;
    BusyLine *m_progress = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_save = nullptr;
    bool m_saving = false;
    CancellationToken m_cancelSave;
};

} // namespace kiv

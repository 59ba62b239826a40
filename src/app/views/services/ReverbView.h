#pragma once

#include <exception>
#include <functional>
#include <optional>

#include <QDialog>
#include <QUuid>
#include <qcoro/qcorotask.h>

#include "app/views/services/ServicesContext.h"
#include "core/creators/ReverbInstance.h"
#include "core/foundation/CancellationToken.h"
#include "core/foundation/StepRunner.h"

class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QToolButton;

namespace kiv {

class EmptyPanel;
class ErrorLine;
class StatusBadge;

/// The sheet of the local WebSocket servers: one server at a time with its state, version,
/// address, allowed origins and the `.env` values that connect an application, the controls that
/// start, stop, restart, update, edit and remove it, and the sheet that creates another.
class ReverbView final : public QDialog
{
    Q_OBJECT
public:
    /// The context's runner runs the servers' operations; its runtimes give PHP and Composer.
    explicit ReverbView(const ServicesContext &context, QWidget *parent = nullptr);

    /// Escape does not close the sheet while a server's host is being installed; "Done" does.
    void reject() override;
    std::optional<ReverbInstance> selected() const;
    void showCreate();

private:
    QWidget *makeServerCard();
    QHBoxLayout *makeStateRow(QWidget *card);
    QHBoxLayout *makeUpdatesRow(QWidget *card);
    QHBoxLayout *makeServerActions(QWidget *card);
    void connectRunControls();
    void connectManageControls();
    QWidget *makeConnectCard();
    void follow();
    /// The sheet is busy from `beginRun` until `finishRun`, which shows what failed; a cancelled
    /// run changes no message.
    void beginRun();
    void finishRun(std::exception_ptr failure);
    QCoro::Task<> run(RunStep operation);
    QCoro::Task<> checkForUpdates();
    void changeVersion(const QString &version);
    void openConfiguration(std::optional<ReverbInstance> existing);

    ServicesContext m_context;
    std::optional<QUuid> m_selection;
    std::optional<QString> m_error;
    std::optional<QString> m_latestVersion;
    bool m_busy = false;
    QComboBox *m_servers = nullptr;
    QPushButton *m_create = nullptr;
    ErrorLine *m_message = nullptr;
    QWidget *m_cards = nullptr;
    EmptyPanel *m_empty = nullptr;
    StatusBadge *m_badge = nullptr;
    QPushButton *m_run = nullptr;
    QPushButton *m_restart = nullptr;
    QLabel *m_version = nullptr;
    QPushButton *m_check = nullptr;
    QPushButton *m_update = nullptr;
    QLabel *m_upToDate = nullptr;
    QToolButton *m_versions = nullptr;
    QLabel *m_address = nullptr;
    QLabel *m_origins = nullptr;
    QCheckBox *m_autoStart = nullptr;
    QPushButton *m_settings = nullptr;
    QPushButton *m_log = nullptr;
    QPushButton *m_remove = nullptr;
    QLabel *m_snippet = nullptr;
    QToolButton *m_credentials = nullptr;
    QWidget *m_credentialsRow = nullptr;
    QLabel *m_proxyNote = nullptr;
};

} // namespace kiv

#pragma once

#include <optional>

#include <QUuid>
#include <QWidget>

#include "app/views/services/ServiceReadKey.h"
#include "app/views/services/ServicesContext.h"

class QAction;
class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class QToolButton;

namespace kiv {

class BusyLine;
class ErrorLine;
class PageHeading;
class ServiceInstallationStatus;
class StatusBadge;
struct ServiceInstance;

/// The detail pane of one managed service: heading, run controls and badge, the actions menu with
/// its sheets, the runtime update offer, the line of an update's progress or of what a start waits
/// for, the automatic-start switch, the connection card, the project configuration lines, the
/// failure, the installation status, the file buttons and the recent output. Built for one
/// instance; follows its stored record and state.
class ServiceDetail final : public QWidget
{
    Q_OBJECT
public:
    ServiceDetail(const ServicesContext &context, QUuid instance, QWidget *parent = nullptr);

    const QUuid &instanceID() const { return m_instance; }
    std::optional<ServiceInstance> instance() const;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QWidget *makeControlRow();
    QWidget *makeUpdateRows();
    QWidget *makeFileRow();
    void follow();
    void followUpdates(const ServiceInstance &shown);
    void refreshLog();
    void refreshVersion();
    void confirmRemoval();
    void openSettings();
    void openTrash();
    void openMigration();

    ServicesContext m_context;
    QUuid m_instance;
    PageHeading *m_heading = nullptr;
    QPushButton *m_run = nullptr;
    QPushButton *m_restart = nullptr;
    StatusBadge *m_badge = nullptr;
    QToolButton *m_actions = nullptr;
    QAction *m_edit = nullptr;
    QAction *m_clone = nullptr;
    QAction *m_migrate = nullptr;
    QAction *m_remove = nullptr;
    QAction *m_trash = nullptr;
    QWidget *m_offer = nullptr;
    QLabel *m_offerTitle = nullptr;
    QLabel *m_offerNote = nullptr;
    QPushButton *m_update = nullptr;
    QWidget *m_migration = nullptr;
    /// What the instance's files were last read for.
    std::optional<ServiceReadKey> m_readKey;
    QProgressBar *m_migrationSpinner = nullptr;
    QLabel *m_migrationSymbol = nullptr;
    QLabel *m_migrationText = nullptr;
    QPushButton *m_cancelUpdate = nullptr;
    QPushButton *m_retry = nullptr;
    /// A runtime update's progress, or what a start waits for.
    BusyLine *m_progress = nullptr;
    QLabel *m_downloadNotice = nullptr;
    QCheckBox *m_autoStart = nullptr;
    QLabel *m_snippet = nullptr;
    ErrorLine *m_failure = nullptr;
    ServiceInstallationStatus *m_installation = nullptr;
    QPlainTextEdit *m_output = nullptr;
    QTimer *m_logTimer = nullptr;
    std::optional<bool> m_versionKey;
};

} // namespace kiv

#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include <QDialog>
#include <qcoro/qcorotask.h>

#include "app/views/services/ServiceReadKey.h"
#include "app/views/services/ServicesContext.h"
#include "core/foundation/CancellationToken.h"
#include "core/foundation/StepRunner.h"
#include "core/services/instances/ServiceInstance.h"
#include "core/upgrades/servicemigration/ServiceMigrationReview.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QVBoxLayout;

namespace kiv {

class BusyLine;
class ErrorLine;

/// The sheet that moves a stopped SQL database service to a newer engine version as a second,
/// migrated service, leaving the source in place: it installs the engine versions both sides
/// need, reviews the migration, then creates the migrated service. One cancellable step at a time.
class ServiceMigrationView final : public QDialog
{
    Q_OBJECT
public:
    using Completion = std::function<void(const ServiceInstance &)>;
    /// The context's runner runs the engine installs, its service migration the review and the
    /// migration.
    ServiceMigrationView(const ServicesContext &context, ServiceInstance source, Completion completion,
                         QWidget *parent = nullptr);
    ~ServiceMigrationView() override;

    void reject() override;
    bool isRunning() const { return m_running; }

private:
    /// One step at a time: `beginStep` marks the sheet busy and returns the step's cancellation;
    /// `finishStep` shows what failed, or clears the line after a step that succeeded.
    CancellationToken beginStep();
    void finishStep(std::exception_ptr failure);
    QCoro::Task<> run(RunStep step);
    QCoro::Task<> reviewMigration();
    QCoro::Task<> createMigrated();
    void install(QString version);
    void follow();
    QWidget *makeForm();
    QWidget *makeUpgradeReview();
    void addButtonRows(QVBoxLayout *layout);
    void connectControls();
    int suggestedPort() const;

    Ref<OperationRunner> m_runner;
    Ref<ServiceManager> m_services;
    Ref<AppServiceMigration> m_migrations;
    ServiceInstance m_source;
    Completion m_completion;
    std::optional<ServiceMigrationReview> m_review;
    bool m_running = false;
    CancellationToken m_cancel;
    /// What the engine programs were last looked up for: the source's state and the version chosen.
    std::optional<std::pair<ServiceReadKey, QString>> m_readKey;
    bool m_sourceInstalled = false;
    bool m_destinationInstalled = false;
    QWidget *m_form = nullptr;
    QComboBox *m_version = nullptr;
    QLineEdit *m_name = nullptr;
    QSpinBox *m_port = nullptr;
    QWidget *m_upgrade = nullptr;
    QLabel *m_releases = nullptr;
    ErrorLine *m_error = nullptr;
    BusyLine *m_progress = nullptr;
    QPushButton *m_installSource = nullptr;
    QPushButton *m_installDestination = nullptr;
    QPushButton *m_cancelButton = nullptr;
    QPushButton *m_reviewButton = nullptr;
    QPushButton *m_back = nullptr;
    QPushButton *m_create = nullptr;
};

} // namespace kiv

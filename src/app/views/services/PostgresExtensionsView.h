#pragma once

#include <map>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/support/KIVCard.h"
#include "app/support/Ref.h"
#include "core/foundation/CancellationToken.h"
#include "core/foundation/StepRunner.h"
#include "core/services/instances/ServiceInstance.h"
#include "core/services/postgresextensions/PostgresExtension.h"

class QComboBox;
class QLabel;
class QPushButton;
class QToolButton;

namespace kiv {

class BusyLine;
class ErrorLine;
class OperationRunner;
class PostgresExtensionManager;
class ServiceManager;

/// The "Database Extensions" card of a PostgreSQL service: PostGIS, pgRouting and pgvector in the
/// selected database, each with its state and the action that enables, updates or removes it
/// after a confirmation, and the offer to move an engine without extension files to a signed
/// runtime. Every call into its extension manager runs through the app's operation runner.
class PostgresExtensionsView final : public KIVCard
{
    Q_OBJECT
public:
    PostgresExtensionsView(Ref<OperationRunner> runner, Ref<ServiceManager> services,
                           ServiceInstance instance, QWidget *parent = nullptr);
    ~PostgresExtensionsView() override;

    PostgresExtensionManager &manager() { return *m_manager; }

private:
    struct Row
    {
        QLabel *status = nullptr;
        QPushButton *enable = nullptr;
        QToolButton *actions = nullptr;
    };
    QWidget *makeDatabaseRow();
    QWidget *makeExtensionRow(PostgresExtensionKind kind);
    QWidget *makeMissing();
    void follow();
    void followRunning();
    QCoro::Task<> refresh();
    void confirmEnable(PostgresExtensionKind kind);
    QCoro::Task<> prepare(PostgresExtensionChange change, PostgresExtensionKind kind);
    void confirmChange(const PostgresExtensionReview &review);
    QCoro::Task<> perform(RunStep step);
    bool running() const;

    Ref<OperationRunner> m_runner;
    Ref<ServiceManager> m_services;
    ServiceInstance m_instance;
    std::unique_ptr<PostgresExtensionManager> m_manager;
    QString m_database = QStringLiteral("postgres");
    std::optional<bool> m_wasRunning;
    bool m_changing = false;
    CancellationToken m_changeCancel;
    CancellationToken m_refreshCancel;
    QWidget *m_databaseRow = nullptr;
    QComboBox *m_databases = nullptr;
    QToolButton *m_refresh = nullptr;
    std::map<PostgresExtensionKind, Row> m_rows;
    QWidget *m_missing = nullptr;
    QPushButton *m_upgrade = nullptr;
    BusyLine *m_busy = nullptr;
    ErrorLine *m_error = nullptr;
};

} // namespace kiv

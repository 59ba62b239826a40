#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QUuid>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "app/views/databases/DatabaseSheetContext.h"
#include "app/views/databases/ExternalDatabaseWizardOperation.h"
#include "app/views/databases/KeyedRows.h"
#include "core/externaldb/connections/ExternalDatabaseConnection.h"

class QLabel;
class QVBoxLayout;

namespace kiv {

class ExternalDatabaseHandoffCheck;
class ExternalDatabaseHandoffRow;
class Run;

/// The connect wizard's check before an import: first that each chosen installation can be read
/// by a matching engine, then, once the user has stopped the servers, that every one is stopped.
/// A row per server shows what the check found.
class ExternalDatabaseHandoffStep final : public QWidget
{
    Q_OBJECT
public:
    /// `operation`: the wizard's running operation, which a check becomes; it outlives the step.
    ExternalDatabaseHandoffStep(const DatabaseSheetContext &context,
                                ExternalDatabaseWizardOperation &operation, QWidget *parent = nullptr);
    ~ExternalDatabaseHandoffStep() override;

    /// Every installation passed the last check: the next one verifies that the servers stopped.
    bool isCompatible() const { return m_compatible; }
    /// The next check starts again with the installations.
    void resetCompatibility() { m_compatible = false; }
    /// Checks `servers` as the wizard's running operation, unless one runs.
    void check(std::vector<ExternalDatabaseConnection> servers, bool verifyStopped);
    void render(const std::vector<ExternalDatabaseConnection> &servers);
    /// The check started last, kept once it has ended, for the wizard's footer to show; none
    /// before the first.
    std::shared_ptr<Run> lastCheck() const;

Q_SIGNALS:
    void changed();
    /// The check read the servers again; the list replaces the chosen ones.
    void serversRefreshed(std::vector<ExternalDatabaseConnection> servers);
    /// Every server is compatible and stopped: the wizard moves on, to `first` of the servers
    /// read again when there are any.
    void handedOff(std::optional<ExternalDatabaseConnection> first);

private:
    QCoro::Task<> run(std::shared_ptr<ExternalDatabaseHandoffCheck> check,
                      ExternalDatabaseWizardOperation::Handle operation);
    /// Takes the check's servers, the one it checks and what it found so far.
    void follow(const ExternalDatabaseHandoffCheck &check);

    Ref<OperationRunner> m_runner;
    Ref<ServiceManager> m_services;
    DataRoot m_root;
    ExternalDatabaseWizardOperation &m_operation;
    std::shared_ptr<ExternalDatabaseHandoffCheck> m_check;

    bool m_compatible = false;
    std::set<QUuid> m_checked;
    std::map<QUuid, QString> m_errors;
    std::optional<QUuid> m_checkingServer;

    QLabel *m_instruction = nullptr;
    QVBoxLayout *m_rows = nullptr;
    std::unique_ptr<KeyedRows<ExternalDatabaseHandoffRow>> m_rowItems;
    QLabel *m_hint = nullptr;
};

} // namespace kiv

#pragma once

#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QPointer>
#include <QScrollArea>
#include <QStringList>
#include <QUuid>
#include <qcoro/qcorotask.h>

#include "app/views/databases/DatabaseSheetContext.h"
#include "app/views/databases/ExternalDatabaseImportCard.h"
#include "app/views/databases/ExternalDatabaseWizardOperation.h"
#include "app/views/databases/KeyedRows.h"
#include "core/externaldb/connections/ExternalDatabaseConnection.h"
#include "core/externaldb/copy/ExternalDatabaseCopyReview.h"
#include "core/services/instances/ServiceInstance.h"

class QDialog;
class QLabel;
class QVBoxLayout;

namespace kiv {

class ExternalDatabaseImportBatch;
class ExternalDatabaseImportSource;

/// The connect wizard's last step: a card per server prepared for import, the connections saved
/// and the servers skipped on the way, and the import of the whole batch, one server after the
/// other. A card of an imported server offers its service and the site setup sheet.
class ExternalDatabaseBatchStep final : public QScrollArea
{
    Q_OBJECT
public:
    /// `operation`: the wizard's running operation, which an import becomes; it outlives the step.
    ExternalDatabaseBatchStep(DatabaseSheetContext context, ExternalDatabaseWizardOperation &operation,
                              QWidget *parent = nullptr);
    ~ExternalDatabaseBatchStep() override;

    /// Adds a server the copy sheet prepared, or puts it in the place of the import `replacing`,
    /// whose source is stopped.
    void prepare(ExternalDatabaseConnection original, QString password, ExternalDatabaseCopyReview review,
                 std::shared_ptr<ExternalDatabaseImportSource> source, const std::optional<QUuid> &replacing);
    void addSavedConnection(ExternalDatabaseConnection connection);
    void addSkipped(const QString &server);

    int importCount() const { return static_cast<int>(m_imports.size()); }
    int finishedImports() const;
    /// Some prepared server is not imported yet.
    bool canImport() const { return finishedImports() < importCount(); }
    /// An import ran since the wizard opened.
    bool hasRun() const { return m_didRun; }
    /// The service of the last server imported, if any was.
    std::optional<QUuid> lastImported() const;
    /// The ports the prepared imports take, but for the import `except`.
    std::set<int> reservedPorts(const std::optional<QUuid> &except) const;
    /// The names of the services the prepared imports make, but for the import `except`.
    std::set<QString> reservedNames(const std::optional<QUuid> &except) const;
    /// The sources of every import prepared, and of those replaced since.
    std::vector<std::shared_ptr<ExternalDatabaseImportSource>> sources() const;

    /// Imports every server not imported yet as the wizard's running operation, unless one runs;
    /// `writersPaused`: the user stopped the original servers.
    void runImports(bool writersPaused);
    /// `manageInKIV`: the servers are imported, not kept where they are.
    void render(bool manageInKIV);

Q_SIGNALS:
    void changed();
    /// The card of the import `id` asks to review the server `original` again.
    void reviewAgainRequested(const QUuid &id, const ExternalDatabaseConnection &original);
    /// A card asks to close the wizard on the service it imported.
    void showServiceRequested(const QUuid &serviceID);

private:
    /// One server prepared for import in the batch.
    struct PreparedImport
    {
        QUuid id;
        ExternalDatabaseConnection original;
        QString password;
        ExternalDatabaseCopyReview review;
        std::shared_ptr<ExternalDatabaseImportSource> source;
        std::optional<ServiceInstance> result;
        std::optional<QString> error;
    };

    /// A card that acts on the import `id` names at the moment of a click.
    ExternalDatabaseImportCard *makeImportCard(const QUuid &id, QWidget *parent);
    ExternalDatabaseImportCard::Shown shownImport(const PreparedImport &item) const;
    void renderSavedConnections();
    QCoro::Task<> run(std::shared_ptr<ExternalDatabaseImportBatch> batch,
                      ExternalDatabaseWizardOperation::Handle operation);
    /// Takes the batch's outcomes into the prepared imports.
    void followBatch();
    /// Records the import of `id` once the batch says it ended.
    void takeImport(const QUuid &id);
    void presentSiteSetup();

    DatabaseSheetContext m_context;
    ExternalDatabaseWizardOperation &m_operation;

    std::vector<PreparedImport> m_imports;
    std::vector<ExternalDatabaseConnection> m_savedConnections;
    QStringList m_skipped;
    /// The last import run; shared with its task, which may outlive the wizard by a moment.
    std::shared_ptr<ExternalDatabaseImportBatch> m_importRun;
    bool m_didRun = false;
    std::vector<std::shared_ptr<ExternalDatabaseImportSource>> m_retiredSources;
    std::optional<ServiceInstance> m_setupService;
    QStringList m_setupDatabases;

    QVBoxLayout *m_rows = nullptr;
    std::unique_ptr<KeyedRows<ExternalDatabaseImportCard>> m_cards;
    QVBoxLayout *m_savedLines = nullptr;
    QLabel *m_skippedLine = nullptr;
    QLabel *m_note = nullptr;
    QPointer<QDialog> m_siteSheet;
};

} // namespace kiv

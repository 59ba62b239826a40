#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <vector>

#include <QUuid>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "app/views/databases/DatabaseSheetContext.h"
#include "core/externaldb/connections/ExternalDatabaseConnection.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace kiv {

/// The connect wizard's first step: the database servers of other local tools found on this
/// computer, each with a tick, and a scan that looks for them again.
class ExternalDatabaseDiscoveryStep final : public QWidget
{
    Q_OBJECT
public:
    /// `offered`: only the found servers with these endpoints are listed; none: every one.
    ExternalDatabaseDiscoveryStep(const DatabaseSheetContext &context,
                                  std::optional<std::vector<ExternalDatabaseConnection>> offered,
                                  QWidget *parent = nullptr);

    /// Scans again; every server found is selected.
    QCoro::Task<> discover();
    /// Shows a search the wizard runs itself as this step's.
    void setDiscovering(bool discovering);
    std::size_t selectedCount() const { return m_selected.size(); }
    /// The ticked servers in the order they are listed.
    std::vector<ExternalDatabaseConnection> selectedServers() const;
    void render();

Q_SIGNALS:
    /// The selection or the search changed.
    void changed();
    /// A scan ended, with the sentence of what went wrong in it, if anything did.
    void scanned(std::optional<QString> failure);

private:
    void renderCandidates();

    Ref<OperationRunner> m_runner;
    Ref<AppDatabaseDiscovery> m_discovery;
    Ref<ExternalDatabaseAdoptionStore> m_adoption;
    std::optional<std::vector<ExternalDatabaseConnection>> m_offered;

    std::vector<ExternalDatabaseConnection> m_candidates;
    std::set<QUuid> m_selected;
    bool m_discovering = false;
    std::size_t m_candidateRevision = 0;
    std::size_t m_renderedCandidates = static_cast<std::size_t>(-1);

    QLabel *m_selectedCount = nullptr;
    QProgressBar *m_spinner = nullptr;
    QPushButton *m_selectAll = nullptr;
    QPushButton *m_scanAgain = nullptr;
    QStackedWidget *m_candidateArea = nullptr;
    QVBoxLayout *m_candidateRows = nullptr;
    QWidget *m_noCandidates = nullptr;
};

} // namespace kiv

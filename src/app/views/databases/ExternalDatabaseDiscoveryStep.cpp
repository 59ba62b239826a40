#include "app/views/databases/ExternalDatabaseDiscoveryStep.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>

#include "app/model/AppDatabaseDiscovery.h"
#include "app/model/OperationRunner.h"
#include "app/support/EmptyPanel.h"
#include "app/support/LayoutRows.h"
#include "app/support/MiniProgress.h"
#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/support/SymbolLine.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "app/views/databases/DatabaseViewParts.h"
#include "core/externaldb/adoption/ExternalDatabaseAdoptionStore.h"

namespace kiv {

namespace {

const QString candidatePrefix = QStringLiteral("database-candidate-");

} // namespace

ExternalDatabaseDiscoveryStep::ExternalDatabaseDiscoveryStep(
    const DatabaseSheetContext &context, std::optional<std::vector<ExternalDatabaseConnection>> offered,
    QWidget *parent)
    : QWidget(parent)
    , m_runner(context.runner)
    , m_discovery(context.discovery)
    , m_adoption(context.adoption)
    , m_offered(std::move(offered))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(Spacing::rowStep);
    auto *header = new QHBoxLayout;
    // The original's "On This Mac": the servers of this computer.
    header->addWidget(headlineText(QStringLiteral("On This Computer"), this));
    m_selectedCount = secondaryText(QString(), this, true);
    m_selectedCount->setObjectName(QStringLiteral("selectedServerCount"));
    header->addWidget(m_selectedCount);
    header->addStretch(1);
    m_spinner = miniProgress(QStringLiteral("Looking for database servers"), this);
    header->addWidget(m_spinner);
    m_selectAll =
        DatabaseViewParts::button(QStringLiteral("selectAllServers"), QStringLiteral("Select All"), this);
    m_selectAll->setFlat(true);
    m_scanAgain = DatabaseViewParts::button(QStringLiteral("scanAgain"), QStringLiteral("Scan Again"), this);
    m_scanAgain->setIcon(Symbols::icon(QStringLiteral("arrow.clockwise")));
    header->addWidget(m_selectAll);
    header->addWidget(m_scanAgain);
    column->addLayout(header);
    connect(m_selectAll, &QPushButton::clicked, this, [this] {
        if (m_selected.size() == m_candidates.size()) {
            m_selected.clear();
        } else {
            for (const ExternalDatabaseConnection &candidate : m_candidates) {
                m_selected.insert(candidate.id);
            }
        }
        Q_EMIT changed();
    });
    connect(m_scanAgain, &QPushButton::clicked, this, [this] { m_runner->launch(this, discover()); });

    m_candidateArea = new QStackedWidget(this);
    auto *rows = new QWidget;
    m_candidateRows = new QVBoxLayout(rows);
    m_candidateRows->setContentsMargins(Spacing::relatedStep, Spacing::tightStep, Spacing::relatedStep,
                                        Spacing::tightStep);
    m_candidateRows->setSpacing(0);
    auto *list = new QScrollArea;
    list->setWidgetResizable(true);
    list->setWidget(rows);
    list->setObjectName(QStringLiteral("candidateList"));
    list->setFrameShape(QFrame::StyledPanel);
    m_candidateArea->addWidget(list);
    auto *empty = new EmptyPanel(QStringLiteral("externaldrive"), QStringLiteral("No servers found"),
                                 QStringLiteral("You can enter a local port or socket manually."), this);
    empty->setObjectName(QStringLiteral("noCandidates"));
    m_noCandidates = empty;
    m_candidateArea->addWidget(empty);
    column->addWidget(m_candidateArea, 1);
    column->addWidget(
        secondaryText(QStringLiteral("KIV will ask for connection details and database selections for "
                                     "each server before importing."),
                      this, true));
}

QCoro::Task<> ExternalDatabaseDiscoveryStep::discover()
{
    QPointer<ExternalDatabaseDiscoveryStep> self(this);
    m_discovering = true;
    Q_EMIT changed();
    co_await m_discovery->refreshDatabaseCandidates(true);
    if (!self) {
        co_return;
    }
    std::optional<std::set<QString>> offered;
    if (m_offered) {
        offered.emplace();
        for (const ExternalDatabaseConnection &candidate : *m_offered) {
            offered->insert(ExternalDatabaseAdoptionStore::fingerprint(candidate));
        }
    }
    const ExternalDatabaseAdoptionStore &store = *m_adoption;
    m_candidates.clear();
    for (const ExternalDatabaseConnection &candidate : store.candidates()) {
        if (!offered || offered->count(ExternalDatabaseAdoptionStore::fingerprint(candidate)) > 0) {
            m_candidates.push_back(candidate);
        }
    }
    ++m_candidateRevision;
    m_selected.clear();
    for (const ExternalDatabaseConnection &candidate : m_candidates) {
        m_selected.insert(candidate.id);
    }
    m_discovering = false;
    Q_EMIT scanned(store.lastError());
}

void ExternalDatabaseDiscoveryStep::setDiscovering(bool discovering)
{
    m_discovering = discovering;
    Q_EMIT changed();
}

std::vector<ExternalDatabaseConnection> ExternalDatabaseDiscoveryStep::selectedServers() const
{
    std::vector<ExternalDatabaseConnection> servers;
    for (const ExternalDatabaseConnection &candidate : m_candidates) {
        if (m_selected.count(candidate.id) > 0) {
            servers.push_back(candidate);
        }
    }
    return servers;
}

void ExternalDatabaseDiscoveryStep::render()
{
    m_selectedCount->setText(QString::number(m_selected.size()) + QStringLiteral(" selected"));
    m_spinner->setVisible(m_discovering);
    const bool all = !m_candidates.empty() && m_selected.size() == m_candidates.size();
    m_selectAll->setText(all ? QStringLiteral("Deselect All") : QStringLiteral("Select All"));
    m_selectAll->setEnabled(!m_candidates.empty() && !m_discovering);
    m_scanAgain->setEnabled(!m_discovering);
    auto *empty = static_cast<EmptyPanel *>(m_noCandidates);
    empty->setTexts(m_discovering ? QStringLiteral("Looking for database servers")
                                  : QStringLiteral("No servers found"),
                    QStringLiteral("You can enter a local port or socket manually."));
    m_candidateArea->setCurrentIndex(m_candidates.empty() ? 1 : 0);
    if (m_renderedCandidates != m_candidateRevision) {
        m_renderedCandidates = m_candidateRevision;
        renderCandidates();
    }
    for (QCheckBox *tick : m_candidateRows->parentWidget()->findChildren<QCheckBox *>()) {
        const QUuid id(tick->objectName().mid(candidatePrefix.size()));
        const QSignalBlocker blocker(tick);
        tick->setChecked(m_selected.count(id) > 0);
    }
}

void ExternalDatabaseDiscoveryStep::renderCandidates()
{
    removeRows(m_candidateRows);
    QWidget *rows = m_candidateRows->parentWidget();
    for (const ExternalDatabaseConnection &candidate : m_candidates) {
        auto *row = new QWidget(rows);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, Spacing::tightStep, 0, Spacing::tightStep);
        line->setSpacing(Spacing::rowStep);
        auto *tick = new QCheckBox(row);
        tick->setObjectName(candidatePrefix + candidate.id.toString(QUuid::WithoutBraces).toUpper());
        tick->setAccessibleName(candidate.name);
        line->addWidget(tick);
        QLabel *drive = smallSymbol(QStringLiteral("externaldrive"), row);
        TextStyles::makeSecondary(drive);
        line->addWidget(drive);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(Spacing::lineStep);
        texts->addWidget(mediumText(candidate.name, row));
        QLabel *caption =
            secondaryText(candidate.owner + QStringLiteral(" · ") + candidate.endpoint(), row, true);
        caption->setWordWrap(false);
        texts->addWidget(caption);
        line->addLayout(texts, 1);
        m_candidateRows->addWidget(row);
        const QUuid id = candidate.id;
        connect(tick, &QCheckBox::toggled, this, [this, id](bool on) {
            if (on) {
                m_selected.insert(id);
            } else {
                m_selected.erase(id);
            }
            Q_EMIT changed();
        });
    }
    m_candidateRows->addStretch(1);
}

} // namespace kiv

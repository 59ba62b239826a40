#include "app/views/databases/ExternalDatabaseHandoffRow.h"

#include <QBoxLayout>
#include <QLabel>

#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "app/views/databases/DatabaseStatusMark.h"
#include "app/views/databases/DatabaseViewParts.h"
#include "core/externaldb/connections/ExternalDatabaseConnection.h"

namespace kiv {

using namespace DatabaseViewParts;

ExternalDatabaseHandoffRow::ExternalDatabaseHandoffRow(QWidget *parent)
    : QWidget(parent)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto *line = new QHBoxLayout;
    column->addLayout(line);
    column->addWidget(divider(this));
    line->setContentsMargins(0, Spacing::rowStep, 0, Spacing::rowStep);
    line->setSpacing(Spacing::rowStep);
    m_mark = new DatabaseStatusMark(this);
    line->addWidget(m_mark, 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(Spacing::lineStep);
    m_name = mediumText(QString(), this);
    m_detail = secondaryText(QString(), this, true);
    m_error = secondaryText(QString(), this, true);
    m_error->setObjectName(QStringLiteral("handoffError"));
    TextStyles::makeWarning(m_error);
    texts->addWidget(m_name);
    texts->addWidget(m_detail);
    texts->addWidget(m_error);
    line->addLayout(texts, 1);
    line->addSpacing(Spacing::snugStep);
    m_stopped = secondaryText(QStringLiteral("Stopped"), this, true);
    line->addWidget(m_stopped, 0, Qt::AlignTop);
}

void ExternalDatabaseHandoffRow::follow(const ExternalDatabaseConnection &server, State state,
                                        const std::optional<QString> &error)
{
    setObjectName(QStringLiteral("handoff-") + server.id.toString(QUuid::WithoutBraces).toUpper());
    switch (state) {
    case State::checking:
        m_mark->setSpinning();
        break;
    case State::stopped:
        m_mark->setSymbol(QStringLiteral("checkmark.circle.fill"), TextStyles::Tone::success);
        break;
    case State::failed:
        m_mark->setSymbol(QStringLiteral("exclamationmark.circle.fill"), TextStyles::Tone::warning);
        break;
    case State::waiting:
        m_mark->setSymbol(QStringLiteral("externaldrive"));
        break;
    }
    m_name->setText(server.name);
    m_detail->setText(server.owner + QStringLiteral(" · ") + server.endpoint());
    m_error->setVisible(error.has_value());
    m_error->setText(error.value_or(QString()));
    m_stopped->setVisible(state == State::stopped);
}

} // namespace kiv

#include "app/views/databases/ExternalDatabaseImportCard.h"

#include <QBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "app/support/DetailRow.h"
#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "app/views/databases/DatabaseStatusMark.h"
#include "app/views/databases/DatabaseViewParts.h"

namespace kiv {

using namespace DatabaseViewParts;

ExternalDatabaseImportCard::ExternalDatabaseImportCard(QWidget *parent)
    : QFrame(parent)
{
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::AlternateBase);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(Spacing::cardPadding, Spacing::cardPadding, Spacing::cardPadding,
                               Spacing::cardPadding);
    column->setSpacing(Spacing::snugStep);
    auto *header = new QHBoxLayout;
    m_mark = new DatabaseStatusMark(this);
    header->addWidget(m_mark);
    m_name = mediumText(QString(), this);
    header->addWidget(m_name, 1);
    m_status = secondaryText(QString(), this, true);
    m_status->setObjectName(QStringLiteral("importStatus"));
    header->addWidget(m_status);
    column->addLayout(header);
    m_source = secondaryText(QString(), this, true);
    column->addWidget(m_source);
    m_databases = secondaryText(QString(), this, true);
    m_databases->setMaximumHeight(m_databases->fontMetrics().lineSpacing() * 2 + 2);
    column->addWidget(m_databases);
    m_destination = wrappedText(QString(), this);
    m_destination->setFont(TextStyles::caption(m_destination->font()));
    m_destination->setObjectName(QStringLiteral("importDestination"));
    column->addWidget(new DetailRow(QStringLiteral("KIV destination"), m_destination, this));

    m_error = secondaryText(QString(), this, true);
    m_error->setObjectName(QStringLiteral("importError"));
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    TextStyles::makeWarning(m_error);
    column->addWidget(m_error);
    m_reviewAgain = button(QStringLiteral("reviewAgain"), QStringLiteral("Review Again…"), this);
    connect(m_reviewAgain, &QPushButton::clicked, this, &ExternalDatabaseImportCard::reviewAgainRequested);
    column->addWidget(m_reviewAgain, 0, Qt::AlignLeft);

    m_actions = new QWidget(this);
    auto *actions = new QHBoxLayout(m_actions);
    actions->setContentsMargins(0, 0, 0, 0);
    m_show = button(QStringLiteral("showImportedService"), QStringLiteral("Show Service"), m_actions);
    m_sites = button(QStringLiteral("connectSites"), QStringLiteral("Connect Sites…"), m_actions);
    connect(m_show, &QPushButton::clicked, this, &ExternalDatabaseImportCard::showServiceRequested);
    connect(m_sites, &QPushButton::clicked, this, &ExternalDatabaseImportCard::connectSitesRequested);
    actions->addWidget(m_show);
    actions->addWidget(m_sites);
    actions->addStretch(1);
    column->addWidget(m_actions);

    m_progress = secondaryText(QString(), this, true);
    m_progress->setObjectName(QStringLiteral("importProgressText"));
    column->addWidget(m_progress);
    m_bar = new QProgressBar(this);
    m_bar->setObjectName(QStringLiteral("importProgress"));
    m_bar->setRange(0, 1000);
    m_bar->setTextVisible(false);
    column->addWidget(m_bar);
}

void ExternalDatabaseImportCard::follow(const Shown &shown)
{
    setObjectName(shown.objectName);
    if (shown.active) {
        m_mark->setSpinning();
    } else if (shown.imported) {
        m_mark->setSymbol(QStringLiteral("checkmark.circle.fill"), TextStyles::Tone::success);
    } else if (shown.error) {
        m_mark->setSymbol(QStringLiteral("exclamationmark.circle.fill"), TextStyles::Tone::warning);
    } else {
        m_mark->setSymbol(QStringLiteral("cylinder.split.1x2"));
    }
    m_name->setText(shown.name);
    m_status->setText(shown.imported ? QStringLiteral("Imported")
                      : shown.error  ? QStringLiteral("Needs Attention")
                                     : databaseCount(shown.databases.size()));
    m_source->setText(shown.source);
    m_databases->setText(shown.databases.join(QStringLiteral(", ")));
    m_destination->setText(shown.destination);
    m_error->setVisible(shown.error.has_value());
    m_error->setText(shown.error.value_or(QString()));
    m_reviewAgain->setVisible(shown.error.has_value() && !shown.imported);
    m_reviewAgain->setEnabled(!shown.checking);
    m_actions->setVisible(shown.imported);
    m_show->setEnabled(!shown.checking);
    m_sites->setEnabled(!shown.checking);
    m_progress->setVisible(shown.active);
    m_progress->setText(shown.progress);
    m_bar->setVisible(shown.active && shown.fraction.has_value());
    m_bar->setValue(static_cast<int>(shown.fraction.value_or(0) * 1000));
}

} // namespace kiv

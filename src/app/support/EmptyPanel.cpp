#include "app/support/EmptyPanel.h"

#include <QIcon>
#include <QLabel>
#include <QVBoxLayout>

#include "app/support/Spacing.h"
#include "app/support/SymbolLine.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"

namespace kiv {

EmptyPanel::EmptyPanel(const QString &symbol, const QString &title, const QString &description,
                       QWidget *parent)
    : QWidget(parent)
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(Spacing::emptyPanelInset, Spacing::emptyPanelInset, Spacing::emptyPanelInset,
                              Spacing::emptyPanelInset);
    auto *column = new QWidget(this);
    column->setMaximumWidth(Spacing::emptyPanelWidth);
    auto *stack = new QVBoxLayout(column);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(Spacing::emptyPanelSpacing);
    auto *image = plainLabel(column);
    image->setObjectName(QStringLiteral("emptySymbol"));
    showSymbol(image, symbol, Spacing::emptySymbolSize, QIcon::Disabled);
    image->setAlignment(Qt::AlignCenter);
    stack->addWidget(image);
    m_title = plainLabel(title, column);
    m_title->setObjectName(QStringLiteral("emptyTitle"));
    m_title->setFont(TextStyles::headline(font()));
    m_title->setAlignment(Qt::AlignCenter);
    m_title->setWordWrap(true);
    stack->addWidget(m_title);
    m_description = plainLabel(description, column);
    m_description->setObjectName(QStringLiteral("emptyDescription"));
    m_description->setAlignment(Qt::AlignCenter);
    m_description->setWordWrap(true);
    TextStyles::makeSecondary(m_description);
    stack->addWidget(m_description);
    // Centred between stretches rather than by alignment, so the column takes the width it may have
    // (up to its maximum) and its wrapped lines get the height they need at that width.
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(column, 100);
    row->addStretch(1);
    outer->addStretch();
    outer->addLayout(row);
    outer->addStretch();
    setAccessibleName(title);
}

void EmptyPanel::setTexts(const QString &title, const QString &description)
{
    m_title->setText(title);
    m_description->setText(description);
    setAccessibleName(title);
}

QString EmptyPanel::title() const
{
    return m_title->text();
}

QString EmptyPanel::description() const
{
    return m_description->text();
}

} // namespace kiv

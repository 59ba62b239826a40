#include "app/support/KIVCard.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/support/Spacing.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"

namespace kiv {

KIVCard::KIVCard(const QString &title, QWidget *parent)
    : QFrame(parent)
{
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(Spacing::cardPadding, Spacing::cardPadding, Spacing::cardPadding,
                                 Spacing::cardPadding);
    m_layout->setSpacing(Spacing::cardSpacing);
    if (!title.isEmpty()) {
        m_title = plainLabel(title, this);
        m_title->setObjectName(QStringLiteral("cardTitle"));
        m_title->setFont(TextStyles::headline(font()));
        m_layout->addWidget(m_title);
        setAccessibleName(title);
    }
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
}

void KIVCard::addWidget(QWidget *widget)
{
    m_layout->addWidget(widget);
}

void KIVCard::insertWidget(int row, QWidget *widget)
{
    m_layout->insertWidget(m_title ? row + 1 : row, widget);
}

void KIVCard::addLayout(QLayout *layout)
{
    m_layout->addLayout(layout);
}

QString KIVCard::title() const
{
    return m_title ? m_title->text() : QString();
}

void KIVCard::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(bounds, Spacing::cornerRadius, Spacing::cornerRadius);
    painter.fillPath(shape, palette().color(QPalette::Base));
    QColor outline = palette().color(QPalette::Text);
    outline.setAlpha(Spacing::outlineAlpha);
    painter.setPen(QPen(outline, 1));
    painter.drawPath(shape);
}

} // namespace kiv

#include "app/support/BusyLine.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "app/support/Spacing.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"

namespace kiv {

BusyLine::BusyLine(QWidget *parent)
    : QWidget(parent)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    m_text = plainLabel(this);
    m_text->setObjectName(QStringLiteral("busyText"));
    TextStyles::makeSecondary(m_text);
    m_bar = new QProgressBar(this);
    m_bar->setObjectName(QStringLiteral("busyProgress"));
    m_bar->setMaximumWidth(Spacing::busyBarWidest);
    m_bar->setTextVisible(false);
    m_bar->setAccessibleName(QStringLiteral("Progress"));
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setObjectName(QStringLiteral("busyCancel"));
    m_cancel->setVisible(false);
    connect(m_cancel, &QPushButton::clicked, this, &BusyLine::cancelRequested);
    row->addWidget(m_text, 1);
    row->addWidget(m_bar);
    row->addWidget(m_cancel);
    setProgress(std::nullopt);
    setVisible(false);
}

void BusyLine::setText(const QString &text)
{
    m_text->setText(text);
    setAccessibleName(text);
    setVisible(!text.isEmpty());
}

void BusyLine::setProgress(std::optional<int> percent)
{
    if (percent) {
        m_bar->setRange(0, 100);
        m_bar->setValue(std::clamp(*percent, 0, 100));
    } else {
        m_bar->setRange(0, 0);
    }
}

void BusyLine::setCancellable(bool cancellable)
{
    m_cancel->setVisible(cancellable);
}

void BusyLine::setWordWrap(bool wrap)
{
    m_text->setWordWrap(wrap);
}

QString BusyLine::text() const
{
    return m_text->text();
}

} // namespace kiv

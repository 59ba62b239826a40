#include "app/support/DetailRow.h"

#include <QHBoxLayout>
#include <QLabel>

#include "app/support/Spacing.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"

namespace kiv {

DetailRow::DetailRow(const QString &title, QWidget *content, QWidget *parent)
    : QWidget(parent)
{
    m_layout = new QHBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_title = plainLabel(title, this);
    m_title->setMinimumWidth(Spacing::detailTitleWidth);
    m_title->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    TextStyles::makeSecondary(m_title);
    m_layout->addWidget(m_title, 0, Qt::AlignVCenter);
    if (content != nullptr) {
        addWidget(content, 1);
        m_title->setBuddy(content);
        if (content->accessibleName().isEmpty()) {
            content->setAccessibleName(title);
        }
    }
    setAccessibleName(title);
}

void DetailRow::addWidget(QWidget *widget, int stretch)
{
    m_layout->addWidget(widget, stretch);
}

QString DetailRow::title() const
{
    return m_title->text();
}

} // namespace kiv

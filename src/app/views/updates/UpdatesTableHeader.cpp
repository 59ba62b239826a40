#include "app/views/updates/UpdatesTableHeader.h"

#include <QLabel>

#include "app/support/Spacing.h"
#include "app/support/TextLabels.h"
#include "app/views/updates/UpdateRowDelegate.h"

namespace kiv {

UpdatesTableHeader::UpdatesTableHeader(QWidget *parent)
    : QWidget(parent)
{
    QFont titleFont = font();
    titleFont.setWeight(QFont::Medium);
    const QString titles[] = {QStringLiteral("Component"), QStringLiteral("Version"),
                              QStringLiteral("Status"), QStringLiteral("Include")};
    for (std::size_t column = 0; column < m_titles.size(); ++column) {
        auto *label = plainLabel(titles[column], this);
        label->setFont(titleFont);
        label->setContentsMargins(Spacing::tableCellInset, Spacing::tableRowInset, Spacing::tableCellInset,
                                  Spacing::tableRowInset);
        m_titles[column] = label;
    }
    QLabel *include = m_titles.back();
    include->setContentsMargins(0, Spacing::tableRowInset, 0, Spacing::tableRowInset);
    include->setAlignment(Qt::AlignCenter);
    include->setToolTip(QStringLiteral("Included in Update All and automatic updates"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize UpdatesTableHeader::sizeHint() const
{
    const UpdateRowDelegate::Column last = UpdateRowDelegate::columns(0).back();
    return {last.left + last.width, m_titles.front()->sizeHint().height()};
}

void UpdatesTableHeader::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    const UpdateRowDelegate::Columns columns = UpdateRowDelegate::columns(width());
    for (std::size_t column = 0; column < m_titles.size(); ++column) {
        m_titles[column]->setGeometry(columns[column].left, 0, columns[column].width, height());
    }
}

} // namespace kiv

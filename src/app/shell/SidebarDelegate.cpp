#include "app/shell/SidebarDelegate.h"

#include <QIcon>
#include <QPainter>
#include <QPixmap>

#include "app/shell/DestinationListModel.h"
#include "app/support/Spacing.h"
#include "app/support/StatusBadge.h"
#include "app/support/Symbols.h"
#include "app/support/TextStyles.h"

namespace kiv {

namespace {

constexpr int trailingInset = 8;
constexpr int rowHeight = 28;

} // namespace

void SidebarDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                            const QModelIndex &index) const
{
    QStyledItemDelegate::paint(painter, option, index);
    const int count = index.data(DestinationListModel::runningCountRole).toInt();
    if (count <= 0) {
        return;
    }
    const QFont font = TextStyles::caption(option.font);
    const QString label = QString::number(count);
    const QSize size = StatusBadge::sizeFor(label, font);
    const QRect badge(option.rect.right() - trailingInset - size.width(),
                      option.rect.center().y() - size.height() / 2, size.width(), size.height());
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    // Filled on the selected row too, in the highlight's own ink: an outline with a thin digit
    // fades into the highlight.
    StatusBadge::paint(*painter, badge, label, true,
                       selected ? StatusBadge::onSelection(option.palette) : option.palette, font);
}

void SidebarDelegate::initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    option->decorationSize = QSize(Spacing::smallSymbolSize, Spacing::smallSymbolSize);
    if (option->state.testFlag(QStyle::State_Selected) && !option->icon.isNull()) {
        const qreal ratio = option->widget ? option->widget->devicePixelRatioF() : 1.0;
        const QPixmap picture =
            Symbols::onSelection(option->icon, option->decorationSize, ratio, option->palette);
        QIcon selected;
        selected.addPixmap(picture, QIcon::Normal);
        selected.addPixmap(picture, QIcon::Selected);
        option->icon = selected;
    }
}

QSize SidebarDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(std::max(size.height(), rowHeight));
    return size;
}

} // namespace kiv

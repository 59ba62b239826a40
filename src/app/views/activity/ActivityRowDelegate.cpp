#include "app/views/activity/ActivityRowDelegate.h"

#include <QApplication>
#include <QDateTime>
#include <QIcon>
#include <QLocale>
#include <QPainter>

#include "app/support/Spacing.h"
#include "app/views/activity/ActivityListModel.h"

namespace kiv {

namespace {

constexpr int rowInset = 6;

QString timeText(const QModelIndex &index)
{
    return QLocale().toString(index.data(ActivityListModel::dateRole).toDateTime().time(),
                              QLocale::ShortFormat);
}

} // namespace

void ActivityRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                const QModelIndex &index) const
{
    const QStyleOptionViewItem background = paintRowBackground(painter, option, index);

    const bool selected = option.state.testFlag(QStyle::State_Selected);
    const QPalette::ColorRole textRole = selected ? QPalette::HighlightedText : QPalette::Text;
    QRect area = option.rect.adjusted(rowInset, 0, -rowInset, 0);
    const int symbol = Spacing::smallSymbolSize;
    const QIcon icon = index.data(Qt::DecorationRole).value<QIcon>();
    icon.paint(painter, QRect(area.left(), area.center().y() - symbol / 2, symbol, symbol));
    area.setLeft(area.left() + symbol + rowInset);

    painter->save();
    painter->setFont(option.font);
    const QString time = timeText(index);
    painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::PlaceholderText));
    const int timeWidth = option.fontMetrics.horizontalAdvance(QStringLiteral("00:00 PM")) + rowInset;
    painter->drawText(QRect(area.left(), area.top(), timeWidth, area.height()),
                      Qt::AlignVCenter | Qt::AlignLeft, time);
    area.setLeft(area.left() + timeWidth + rowInset);
    painter->setPen(option.palette.color(textRole));
    const QString text =
        option.fontMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, area.width());
    painter->drawText(area, Qt::AlignVCenter | Qt::AlignLeft, text);
    painter->restore();
}

QSize ActivityRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const
{
    return {option.rect.width(), option.fontMetrics.height() + 2 * rowInset};
}

} // namespace kiv

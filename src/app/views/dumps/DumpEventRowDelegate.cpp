#include "app/views/dumps/DumpEventRowDelegate.h"

#include <QApplication>
#include <QDateTime>
#include <QFontDatabase>
#include <QLocale>
#include <QPainter>

#include "app/support/TextStyles.h"
#include "app/support/WrappedText.h"
#include "app/views/dumps/DumpEventListModel.h"

namespace kiv {

namespace {

constexpr int dumpRowInset = 6;
constexpr int lineSpacing = 5;
constexpr int summaryLines = 2;

} // namespace

void DumpEventRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                 const QModelIndex &index) const
{
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    background.text.clear();
    QStyle *style = option.widget ? option.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &background, painter, option.widget);

    const bool selected = option.state.testFlag(QStyle::State_Selected);
    const QColor primary = option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    const QColor secondary =
        option.palette.color(selected ? QPalette::HighlightedText : QPalette::PlaceholderText);
    const QRect area = option.rect.adjusted(dumpRowInset, lineSpacing, -dumpRowInset, -lineSpacing);
    const QFont caption = TextStyles::caption(option.font);
    const QFontMetrics captionMetrics(caption);

    painter->save();
    QFont kindFont = caption;
    kindFont.setWeight(QFont::DemiBold);
    painter->setFont(kindFont);
    painter->setPen(primary);
    QRect line(area.left(), area.top(), area.width(), captionMetrics.height());
    painter->drawText(line, Qt::AlignLeft | Qt::AlignVCenter,
                      index.data(DumpEventListModel::kindRole).toString());
    painter->setFont(caption);
    painter->setPen(secondary);
    painter->drawText(
        line, Qt::AlignRight | Qt::AlignVCenter,
        QLocale().toString(index.data(DumpEventListModel::timeRole).toDateTime().toLocalTime().time(),
                           QLocale::LongFormat));

    painter->setPen(primary);
    const int y = WrappedText::draw(
        painter, index.data(Qt::DisplayRole).toString(), TextStyles::monospaced(option.font),
        QPoint(area.left(), line.bottom() + lineSpacing), area.width(), summaryLines);

    painter->setFont(caption);
    painter->setPen(secondary);
    painter->drawText(QRect(area.left(), y + lineSpacing, area.width(), captionMetrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter,
                      captionMetrics.elidedText(index.data(DumpEventListModel::projectRole).toString(),
                                                Qt::ElideRight, area.width()));
    painter->restore();
}

QSize DumpEventRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const
{
    // Every row has the same height, so a long list lays out without measuring each value.
    const int caption = QFontMetrics(TextStyles::caption(option.font)).height();
    const int value = QFontMetrics(TextStyles::monospaced(option.font)).height();
    return {option.rect.width(), 2 * caption + summaryLines * value + 4 * lineSpacing};
}

} // namespace kiv

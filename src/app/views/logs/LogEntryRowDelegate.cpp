#include "app/views/logs/LogEntryRowDelegate.h"

#include <QApplication>
#include <QFontDatabase>
#include <QIcon>
#include <QPainter>

#include "app/support/Spacing.h"
#include "app/support/TextStyles.h"
#include "app/support/WrappedText.h"
#include "app/views/logs/LogEntryListModel.h"

namespace kiv {

namespace {

constexpr int logRowInset = 5;
constexpr int symbolGap = 9;
constexpr int lineGap = 4;
constexpr int headlineLines = 3;

} // namespace

void LogEntryRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                const QModelIndex &index) const
{
    const QStyleOptionViewItem background = paintRowBackground(painter, option, index);

    const bool selected = option.state.testFlag(QStyle::State_Selected);
    QRect area = option.rect.adjusted(logRowInset, logRowInset, -logRowInset, -logRowInset);
    const int symbol = Spacing::smallSymbolSize;
    index.data(Qt::DecorationRole)
        .value<QIcon>()
        .paint(painter, QRect(area.left(), area.top(), symbol, symbol));
    area.setLeft(area.left() + symbol + symbolGap);

    painter->save();
    painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
    const int y =
        WrappedText::draw(painter, index.data(LogEntryListModel::headlineRole).toString(),
                          TextStyles::monospaced(option.font), area.topLeft(), area.width(), headlineLines);
    painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::PlaceholderText));
    const QFont caption = TextStyles::caption(option.font);
    painter->setFont(caption);
    painter->drawText(QRect(area.left(), y + lineGap, area.width(), QFontMetrics(caption).height()),
                      Qt::AlignLeft | Qt::AlignVCenter, index.data(LogEntryListModel::levelRole).toString());
    painter->restore();
}

QSize LogEntryRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const QFontMetrics headline(TextStyles::monospaced(option.font));
    const int width =
        std::max(1, option.rect.width() - 2 * logRowInset - Spacing::smallSymbolSize - symbolGap);
    const auto wrapped = WrappedText::wrappedLines(index.data(LogEntryListModel::headlineRole).toString(),
                                                   TextStyles::monospaced(option.font), width, headlineLines)
                             .size();
    const int lines = std::clamp(static_cast<int>(wrapped), 1, headlineLines);
    return {option.rect.width(), 2 * logRowInset + lines * headline.height() + lineGap +
                                     QFontMetrics(TextStyles::caption(option.font)).height()};
}

} // namespace kiv

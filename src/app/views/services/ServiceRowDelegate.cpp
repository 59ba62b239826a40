#include "app/views/services/ServiceRowDelegate.h"

#include <QApplication>
#include <QIcon>
#include <QPainter>

#include "app/support/Spacing.h"
#include "app/support/Symbols.h"
#include "app/support/TextStyles.h"
#include "app/views/services/ServiceListModel.h"

namespace kiv {

namespace {

constexpr int rowInset = 3;
constexpr int rowSpacing = 10;
constexpr int symbolFrame = 22;
/// Space above a section's title.
constexpr int sectionGap = 8;

QFont sectionFont(const QFont &base)
{
    QFont font = TextStyles::caption(base);
    font.setWeight(QFont::DemiBold);
    return font;
}

} // namespace

void ServiceRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                               const QModelIndex &index) const
{
    if (index.data(ServiceListModel::isSectionRole).toBool()) {
        paintSection(painter, option, index);
        return;
    }
    if (index.column() != ServiceListModel::rowColumn) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    const QStyleOptionViewItem background = paintRowBackground(painter, option, index);

    const bool selected = option.state.testFlag(QStyle::State_Selected);
    QRect area = option.rect.adjusted(rowInset, rowInset, -rowInset, -rowInset);
    const int symbol = Spacing::smallSymbolSize;
    index.data(Qt::DecorationRole)
        .value<QIcon>()
        .paint(painter, QRect(area.left() + (symbolFrame - symbol) / 2, area.center().y() - symbol / 2,
                              symbol, symbol));
    area.setLeft(area.left() + symbolFrame + rowSpacing);
    if (!index.data(ServiceListModel::updateRole).toString().isEmpty()) {
        Symbols::icon(QStringLiteral("arrow.down.circle.fill"))
            .paint(painter, QRect(area.right() - symbol, area.center().y() - symbol / 2, symbol, symbol));
        area.setRight(area.right() - symbol - rowSpacing);
    }
    painter->save();
    const QFont nameFont = TextStyles::headline(option.font);
    const QFont detailFont = TextStyles::caption(option.font);
    const QFontMetrics nameMetrics(nameFont);
    const QFontMetrics detailMetrics(detailFont);
    const QRect nameLine(area.left(), area.top(), area.width(), nameMetrics.height());
    painter->setFont(nameFont);
    painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
    painter->drawText(
        nameLine, Qt::AlignLeft | Qt::AlignVCenter,
        nameMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, area.width()));
    painter->setFont(detailFont);
    painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::PlaceholderText));
    const QRect detailLine(area.left(), nameLine.bottom() + 2, area.width(), detailMetrics.height());
    painter->drawText(detailLine, Qt::AlignLeft | Qt::AlignVCenter,
                      detailMetrics.elidedText(index.data(ServiceListModel::detailRole).toString(),
                                               Qt::ElideRight, area.width()));
    painter->restore();
}

void ServiceRowDelegate::paintSection(QPainter *painter, const QStyleOptionViewItem &option,
                                      const QModelIndex &index) const
{
    if (index.column() != ServiceListModel::rowColumn) {
        return;
    }
    // A sidebar's section title: small secondary text lined up with the rows' symbols, with room
    // above it so it does not sit on the list's edge or on the row before.
    painter->save();
    const QFont font = sectionFont(option.font);
    painter->setFont(font);
    painter->setPen(option.palette.color(QPalette::PlaceholderText));
    const QRect area = option.rect.adjusted(rowInset + (symbolFrame - Spacing::smallSymbolSize) / 2,
                                            sectionGap, -rowInset, -rowInset);
    painter->drawText(
        area, Qt::AlignLeft | Qt::AlignVCenter,
        QFontMetrics(font).elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, area.width()));
    painter->restore();
}

QSize ServiceRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    if (index.data(ServiceListModel::isSectionRole).toBool()) {
        return {option.rect.width(), QFontMetrics(sectionFont(option.font)).height() + sectionGap + rowInset};
    }
    const QFontMetrics name(TextStyles::headline(option.font));
    const QFontMetrics detail(TextStyles::caption(option.font));
    return {option.rect.width(), name.height() + detail.height() + 2 * rowInset + 4};
}

} // namespace kiv

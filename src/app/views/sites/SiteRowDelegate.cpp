#include "app/views/sites/SiteRowDelegate.h"

#include <QApplication>
#include <QIcon>
#include <QPainter>

#include "app/support/StatusBadge.h"
#include "app/support/Symbols.h"
#include "app/support/TextStyles.h"
#include "app/views/sites/SiteListModel.h"

namespace kiv {

namespace {

constexpr int rowInset = 6;
constexpr int symbolSize = 22;

} // namespace

void SiteRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                            const QModelIndex &index) const
{
    if (index.data(SiteListModel::isGroupRole).toBool()) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    const QStyleOptionViewItem background = paintRowBackground(painter, option, index);

    const bool selected = option.state.testFlag(QStyle::State_Selected);
    QRect area = option.rect.adjusted(rowInset, rowInset / 2, -rowInset, -rowInset / 2);
    const QIcon symbol = index.data(Qt::DecorationRole).value<QIcon>();
    const QRect symbolBox(area.left(), area.center().y() - symbolSize / 2, symbolSize, symbolSize);
    if (selected) {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        painter->drawPixmap(symbolBox.topLeft(),
                            Symbols::onSelection(symbol, symbolBox.size(), ratio, option.palette));
    } else {
        symbol.paint(painter, symbolBox, Qt::AlignCenter);
    }
    area.setLeft(area.left() + symbolSize + rowInset);

    const QFont badgeFont = TextStyles::caption(option.font);
    const QString state = index.data(SiteListModel::stateLabelRole).toString();
    const QSize badge = StatusBadge::sizeFor(state, badgeFont);
    const QRect badgeBox(area.right() - badge.width(), area.center().y() - badge.height() / 2, badge.width(),
                         badge.height());
    StatusBadge::paint(*painter, badgeBox, state, index.data(SiteListModel::isRunningRole).toBool(),
                       selected ? StatusBadge::onSelection(option.palette) : option.palette, badgeFont);
    area.setRight(badgeBox.left() - rowInset);

    painter->save();
    const QFont nameFont = TextStyles::headline(option.font);
    const QFontMetrics nameMetrics(nameFont);
    const QRect nameLine(area.left(), area.top(), area.width(), area.height() / 2);
    QString name = index.data(Qt::DisplayRole).toString();
    int nameRight = nameLine.left();
    painter->setFont(nameFont);
    painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
    const bool favorite = index.data(SiteListModel::isFavoriteRole).toBool();
    const int starRoom = favorite ? nameMetrics.height() + rowInset : 0;
    name = nameMetrics.elidedText(name, Qt::ElideRight, nameLine.width() - starRoom);
    painter->drawText(nameLine, Qt::AlignLeft | Qt::AlignBottom, name);
    nameRight += nameMetrics.horizontalAdvance(name) + rowInset;
    if (favorite) {
        const int star = nameMetrics.height() - 4;
        Symbols::icon(QStringLiteral("star.fill"))
            .paint(painter, QRect(nameRight, nameLine.bottom() - star - 1, star, star));
    }
    const QFont detailFont = TextStyles::caption(option.font);
    const QFontMetrics detailMetrics(detailFont);
    painter->setFont(detailFont);
    painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::PlaceholderText));
    const QRect detailLine(area.left(), nameLine.bottom() + 2, area.width(), area.height() / 2);
    const QString detail = index.data(SiteListModel::addressRole).toString() + QStringLiteral(" · ") +
                           index.data(SiteListModel::kindLabelRole).toString();
    painter->drawText(detailLine, Qt::AlignLeft | Qt::AlignTop,
                      detailMetrics.elidedText(detail, Qt::ElideMiddle, detailLine.width()));
    painter->restore();
}

QSize SiteRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    if (index.data(SiteListModel::isGroupRole).toBool()) {
        return QStyledItemDelegate::sizeHint(option, index);
    }
    if (m_siteRowHeight < 0 || option.font != m_measuredFont) {
        const QFontMetrics name(TextStyles::headline(option.font));
        const QFontMetrics detail(TextStyles::caption(option.font));
        m_measuredFont = option.font;
        m_siteRowHeight = name.height() + detail.height() + 2 * rowInset + 2;
    }
    return {option.rect.width(), m_siteRowHeight};
}

} // namespace kiv

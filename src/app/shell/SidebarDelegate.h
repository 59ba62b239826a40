#pragma once

#include <QStyledItemDelegate>

namespace kiv {

/// Draws a sidebar row as the style does and, where the page has running items, their count in a
/// badge at the trailing edge.
class SidebarDelegate final : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

protected:
    /// Every row's symbol gets the same box, so the titles line up whatever sizes a theme's
    /// icons come in.
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override;
};

} // namespace kiv

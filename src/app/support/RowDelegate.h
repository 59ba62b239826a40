#pragma once

#include <QStyledItemDelegate>

namespace kiv {

/// A delegate that paints its own row over the style's item background (selection, hover,
/// focus), which every list's row painter draws first.
class RowDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    /// Draws the row's background as the style does, without the item's own text and icon, and
    /// returns the option initialised for `index`, for the row's own painting.
    QStyleOptionViewItem paintRowBackground(QPainter *painter, const QStyleOptionViewItem &option,
                                            const QModelIndex &index) const;
};

} // namespace kiv

#pragma once

#include <QStyledItemDelegate>

namespace kiv {

/// Paints one captured event of the Dumps page: its kind and the time it arrived, two lines of its
/// value in a monospaced font, and its project.
class DumpEventRowDelegate final : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};

} // namespace kiv

#pragma once

#include <QStyledItemDelegate>

namespace kiv {

/// Paints one log entry: its mark (orange for the error levels), up to three lines of its
/// headline in a monospaced font, and its level below.
class LogEntryRowDelegate final : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};

} // namespace kiv

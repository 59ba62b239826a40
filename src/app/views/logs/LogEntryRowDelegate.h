#pragma once

#include "app/support/RowDelegate.h"

namespace kiv {

/// Paints one log entry: its mark (orange for the error levels), up to three lines of its
/// headline in a monospaced font, and its level below.
class LogEntryRowDelegate final : public RowDelegate
{
    Q_OBJECT
public:
    using RowDelegate::RowDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};

} // namespace kiv

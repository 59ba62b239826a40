#pragma once

#include "app/support/RowDelegate.h"

namespace kiv {

/// One line of the activity log: its symbol (a warning for a failed line), the time in the
/// secondary style and the text.
class ActivityRowDelegate final : public RowDelegate
{
    Q_OBJECT
public:
    using RowDelegate::RowDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};

} // namespace kiv

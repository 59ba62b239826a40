#pragma once

#include "app/support/RowDelegate.h"

#include <QFont>

namespace kiv {

/// One row of the site list: the kind's symbol, the name (with a star for a favourite), the local
/// address and kind below it in the secondary style, and the state badge at the trailing edge.
/// Group rows are drawn as the style draws them.
class SiteRowDelegate final : public RowDelegate
{
    Q_OBJECT
public:
    using RowDelegate::RowDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

private:
    /// A site row's height for the font it was last measured with: the tree asks for every row's
    /// size whenever a search changes what it shows.
    mutable QFont m_measuredFont;
    mutable int m_siteRowHeight = -1;
};

} // namespace kiv

#pragma once

#include "app/support/RowDelegate.h"

#include <QFont>
#include <QRect>
#include <QStringList>

namespace kiv {

/// One caught message in the mail list: the unread dot, the semibold sender and the paperclip on
/// the first line, the title on the second, and at most two lines of the snippet in the secondary
/// colour. `layout` is what both `sizeHint` and `paint` use, so a row is drawn exactly as measured.
class MailMessageRowDelegate final : public RowDelegate
{
    Q_OBJECT
public:
    struct Layout
    {
        QRect dot; ///< empty for a read message
        QRect sender;
        QRect paperclip; ///< empty without attachments
        QRect title;
        QRect snippet; ///< empty without a snippet
        QFont senderFont;
        QFont titleFont;
        QFont snippetFont;
        QString senderText;       ///< elided to its rectangle
        QString titleText;        ///< elided to its rectangle
        QStringList snippetLines; ///< at most two, the last elided when the snippet goes on
        int height = 0;
    };

    using RowDelegate::RowDelegate;

    /// The row laid out in `option.rect`, or across the list's viewport while it is being measured.
    static Layout layout(const QStyleOptionViewItem &option, const QModelIndex &index);

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};

} // namespace kiv

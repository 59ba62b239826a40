#include "app/views/mail/MailMessageRowDelegate.h"

#include <algorithm>

#include <QApplication>
#include <QFontMetrics>
#include <QListView>
#include <QPainter>
#include <QTextLayout>

#include "app/support/Symbols.h"
#include "app/support/TextStyles.h"
#include "app/views/mail/MailMessageListModel.h"

namespace kiv {

namespace {

constexpr int horizontalInset = 8;
constexpr int verticalInset = 5;
constexpr int lineSpacing = 4;
constexpr int dotSize = 6;
constexpr int dotGap = 6;
constexpr int paperclipGap = 4;
constexpr int snippetLineLimit = 2;

/// The width the row is laid out in: its own, or while the list measures rows (with no
/// rectangle yet), the list's viewport less the list's spacing.
int rowWidth(const QStyleOptionViewItem &option)
{
    if (option.rect.width() > 0) {
        return option.rect.width();
    }
    if (const auto *view = qobject_cast<const QListView *>(option.widget)) {
        return view->viewport()->width() - 2 * view->spacing();
    }
    return 0;
}

/// The snippet broken into the lines of `width`, at most two, the last elided when more follows.
QStringList snippetLines(const QString &snippet, const QFont &font, int width)
{
    QStringList lines;
    if (snippet.isEmpty() || width <= 0) {
        return lines;
    }
    // Line breaks in the snippet are spaces here, as the row shows running text.
    const QString text = snippet.simplified();
    QTextLayout layout(text, font);
    layout.beginLayout();
    while (lines.size() < snippetLineLimit) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) {
            break;
        }
        line.setLineWidth(width);
        const bool last = lines.size() + 1 == snippetLineLimit;
        if (last && line.textStart() + line.textLength() < text.size()) {
            lines << QFontMetrics(font).elidedText(text.mid(line.textStart()), Qt::ElideRight, width);
        } else {
            lines << text.mid(line.textStart(), line.textLength()).trimmed();
        }
    }
    layout.endLayout();
    return lines;
}

} // namespace

MailMessageRowDelegate::Layout MailMessageRowDelegate::layout(const QStyleOptionViewItem &option,
                                                              const QModelIndex &index)
{
    Layout row;
    row.titleFont = option.font;
    row.senderFont = TextStyles::headline(option.font);
    row.snippetFont = TextStyles::caption(option.font);
    const QFontMetrics senderMetrics(row.senderFont);
    const QFontMetrics titleMetrics(row.titleFont);
    const QFontMetrics snippetMetrics(row.snippetFont);

    const int left = option.rect.left() + horizontalInset;
    const int right = option.rect.left() + rowWidth(option) - horizontalInset;
    const int width = std::max(right - left, 0);
    int top = option.rect.top() + verticalInset;

    const int firstLine = senderMetrics.height();
    int senderLeft = left;
    if (index.data(MailMessageListModel::unreadRole).toBool()) {
        row.dot = QRect(left, top + (firstLine - dotSize) / 2, dotSize, dotSize);
        senderLeft = row.dot.right() + 1 + dotGap;
    }
    int senderRight = right;
    if (index.data(MailMessageListModel::attachmentsRole).toBool()) {
        const int symbol = std::min(firstLine, 16);
        row.paperclip = QRect(right - symbol, top + (firstLine - symbol) / 2, symbol, symbol);
        senderRight = row.paperclip.left() - paperclipGap;
    }
    row.sender = QRect(senderLeft, top, std::max(senderRight - senderLeft, 0), firstLine);
    row.senderText = senderMetrics.elidedText(index.data(MailMessageListModel::senderRole).toString(),
                                              Qt::ElideRight, row.sender.width());
    top += firstLine + lineSpacing;

    row.title = QRect(left, top, width, titleMetrics.height());
    row.titleText = titleMetrics.elidedText(index.data(MailMessageListModel::titleRole).toString(),
                                            Qt::ElideRight, width);
    top += row.title.height();

    row.snippetLines =
        snippetLines(index.data(MailMessageListModel::snippetRole).toString(), row.snippetFont, width);
    if (!row.snippetLines.isEmpty()) {
        top += lineSpacing;
        row.snippet = QRect(left, top, width, snippetMetrics.lineSpacing() * int(row.snippetLines.size()));
        top += row.snippet.height();
    }
    row.height = top + verticalInset - option.rect.top();
    return row;
}

void MailMessageRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                   const QModelIndex &index) const
{
    const QStyleOptionViewItem background = paintRowBackground(painter, option, index);

    const Layout row = layout(background, index);
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    const QColor text = option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    const QColor secondary =
        option.palette.color(selected ? QPalette::HighlightedText : QPalette::PlaceholderText);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (!row.dot.isEmpty()) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(selected ? text : option.palette.color(QPalette::Highlight));
        painter->drawEllipse(row.dot);
    }
    if (!row.paperclip.isEmpty()) {
        const QIcon::Mode mode = selected ? QIcon::Selected : QIcon::Disabled;
        Symbols::icon(QStringLiteral("paperclip")).paint(painter, row.paperclip, Qt::AlignCenter, mode);
    }
    painter->setPen(text);
    painter->setFont(row.senderFont);
    painter->drawText(row.sender, Qt::AlignLeft | Qt::AlignVCenter, row.senderText);
    painter->setFont(row.titleFont);
    painter->drawText(row.title, Qt::AlignLeft | Qt::AlignVCenter, row.titleText);
    painter->setPen(secondary);
    painter->setFont(row.snippetFont);
    const int lineHeight = QFontMetrics(row.snippetFont).lineSpacing();
    for (qsizetype line = 0; line < row.snippetLines.size(); ++line) {
        const QRect lineRect(row.snippet.left(), row.snippet.top() + int(line) * lineHeight,
                             row.snippet.width(), lineHeight);
        painter->drawText(lineRect, Qt::AlignLeft | Qt::AlignVCenter, row.snippetLines[line]);
    }
    painter->restore();
}

QSize MailMessageRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyleOptionViewItem measured = option;
    initStyleOption(&measured, index);
    return {rowWidth(option), layout(measured, index).height};
}

} // namespace kiv

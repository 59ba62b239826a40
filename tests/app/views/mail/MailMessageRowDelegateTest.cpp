// The mail list's rows as the delegate lays them out and draws them, in a real list view.
#include "app/views/mail/MailMessageRowDelegate.h"

#include <QImage>
#include <QListView>
#include <QTest>

#include <gtest/gtest.h>

#include "app/views/mail/MailMessageListModel.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

struct ShownList
{
    ShownList(std::vector<InspectorMailSummary> messages)
    {
        model.setMessages(std::move(messages));
        list.setModel(&model);
        list.setItemDelegate(new MailMessageRowDelegate(&list));
        list.setSpacing(2);
        list.setResizeMode(QListView::Adjust);
        list.resize(320, 600);
        list.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&list));
    }
    MailMessageRowDelegate::Layout layout(int row)
    {
        QStyleOptionViewItem option;
        option.initFrom(list.viewport());
        option.widget = &list;
        option.font = list.font();
        option.rect = list.visualRect(model.index(row));
        return MailMessageRowDelegate::layout(option, model.index(row));
    }

    MailMessageListModel model;
    QListView list;
};

TEST(MailMessageRowDelegate, DrawsTheUnreadDotSemiboldSenderTrailingPaperclipAndTwoSnippetLines)
{
    QString longSnippet;
    for (int word = 0; word < 80; ++word) {
        longSnippet += u"word%1 "_s.arg(word);
    }
    ShownList shown({
        {.id = u"long"_s,
         .subject = u"Invoice 2041"_s,
         .from = InspectorMailAddress{.name = u"Billing"_s, .address = u"billing@example.test"_s},
         .snippet = longSnippet,
         .read = false,
         .attachments = 2},
        {.id = u"read"_s, .snippet = u"Hi"_s, .read = true},
        {.id = u"unknown"_s, .subject = u""_s},
    });

    const MailMessageRowDelegate::Layout unread = shown.layout(0);
    const QRect rowRect = shown.list.visualRect(shown.model.index(0));
    EXPECT_EQ(rowRect.height(), unread.height) << "the row is as high as its layout";
    EXPECT_EQ(unread.dot.size(), QSize(6, 6));
    EXPECT_LT(unread.dot.right(), unread.sender.left());
    EXPECT_EQ(unread.senderText, u"Billing"_s);
    EXPECT_EQ(unread.senderFont.weight(), QFont::DemiBold);
    EXPECT_FALSE(unread.paperclip.isEmpty());
    EXPECT_GT(unread.paperclip.left(), unread.sender.right()) << "the paperclip trails the sender";
    EXPECT_GT(unread.paperclip.right(), rowRect.right() - 12);
    EXPECT_EQ(unread.titleText, u"Invoice 2041"_s);
    EXPECT_LT(unread.snippetFont.pointSizeF(), unread.titleFont.pointSizeF());
    ASSERT_EQ(unread.snippetLines.size(), 2) << "a long snippet stops at two lines";
    EXPECT_TRUE(unread.snippetLines.back().endsWith(u"…"_s));
    EXPECT_TRUE(unread.snippetLines.front().startsWith(u"word0 word1"_s));
    EXPECT_LE(unread.snippet.bottom(), rowRect.bottom());

    // Read, or with no read state at all: no dot, and the sender starts the line.
    for (const int row : {1, 2}) {
        SCOPED_TRACE(row);
        const MailMessageRowDelegate::Layout plain = shown.layout(row);
        EXPECT_TRUE(plain.dot.isEmpty());
        EXPECT_TRUE(plain.paperclip.isEmpty());
        EXPECT_EQ(plain.sender.left(), plain.title.left());
        EXPECT_EQ(plain.senderText, u"Unknown sender"_s);
        EXPECT_EQ(plain.titleText, u"(No subject)"_s);
        EXPECT_EQ(shown.list.visualRect(shown.model.index(row)).height(), plain.height);
    }
    EXPECT_EQ(shown.layout(1).snippetLines, QStringList{u"Hi"_s});
    EXPECT_TRUE(shown.layout(2).snippetLines.isEmpty());
    EXPECT_LT(shown.layout(2).height, shown.layout(1).height);

    // The dot is drawn in the accent colour where the layout put it.
    const QImage drawn = shown.list.viewport()->grab().toImage();
    EXPECT_EQ(drawn.pixelColor(unread.dot.center()), shown.list.palette().color(QPalette::Highlight));

    // A narrower list measures its rows again: the snippet still takes two lines, not more.
    shown.list.resize(220, 600);
    ASSERT_TRUE(test::waitUntil([&] { return shown.list.visualRect(shown.model.index(0)).width() < 220; }));
    EXPECT_EQ(shown.list.visualRect(shown.model.index(0)).height(), shown.layout(0).height);
    EXPECT_EQ(shown.layout(0).snippetLines.size(), 2);
}

} // namespace
} // namespace kiv

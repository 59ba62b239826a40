// The mail page's message rows: each summary's sender, title and snippet with their fallbacks,
// the unread and attachment marks, the row of a message by id, and a poll bringing the same page
// leaving the rows (and so the selection) alone.
#include "app/views/mail/MailMessageListModel.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(MailMessageListModel, RowsShowEachMessageWithItsFallbacksAndAnUnchangedPageKeepsThem)
{
    const InspectorMailSummary welcome{.id = u"m1"_s,
                                       .subject = u"Welcome"_s,
                                       .from = InspectorMailAddress{u"Ada"_s, u"ada@example.test"_s},
                                       .snippet = u"Hello there"_s,
                                       .read = false,
                                       .attachments = 2};
    const InspectorMailSummary bare{.id = u"m2"_s, .read = true, .attachments = 0};
    const InspectorMailSummary addressOnly{.id = u"m3"_s,
                                           .subject = u"Invoice"_s,
                                           .from =
                                               InspectorMailAddress{std::nullopt, u"billing@example.test"_s}};

    MailMessageListModel rows;
    QSignalSpy resets(&rows, &QAbstractItemModel::modelReset);
    rows.setMessages({welcome, bare, addressOnly});
    ASSERT_EQ(rows.rowCount(), 3);

    struct Case
    {
        QString sender;
        QString title;
        QString snippet;
        bool unread;
        bool attachments;
        QString accessible;
    };
    const Case cases[] = {
        {u"Ada"_s, u"Welcome"_s, u"Hello there"_s, true, true, u"Unread, Ada, Welcome"_s},
        {u"Unknown sender"_s, u"(No subject)"_s, QString(), false, false, u"Unknown sender, (No subject)"_s},
        // No "Read" field is not a claim that the message is unread.
        {u"billing@example.test"_s, u"Invoice"_s, QString(), false, false,
         u"billing@example.test, Invoice"_s},
    };
    for (int row = 0; row < 3; ++row) {
        const Case &expected = cases[row];
        const QModelIndex index = rows.index(row);
        EXPECT_EQ(index.data(MailMessageListModel::senderRole).toString(), expected.sender) << row;
        EXPECT_EQ(index.data(MailMessageListModel::titleRole).toString(), expected.title) << row;
        EXPECT_EQ(index.data(MailMessageListModel::snippetRole).toString(), expected.snippet) << row;
        EXPECT_EQ(index.data(MailMessageListModel::unreadRole).toBool(), expected.unread) << row;
        EXPECT_EQ(index.data(MailMessageListModel::attachmentsRole).toBool(), expected.attachments) << row;
        EXPECT_EQ(index.data(Qt::AccessibleTextRole).toString(), expected.accessible) << row;
        EXPECT_EQ(index.data().toString(),
                  expected.sender + u'\n' + expected.title + u'\n' + expected.snippet)
            << row;
    }
    EXPECT_EQ(rows.row(u"m3"_s), 2);
    EXPECT_EQ(rows.index(2).data(MailMessageListModel::idRole).toString(), u"m3"_s);
    EXPECT_EQ(rows.row(u"gone"_s), -1);

    const int resetsBefore = resets.count();
    rows.setMessages({welcome, bare, addressOnly});
    EXPECT_EQ(resets.count(), resetsBefore) << "the same page keeps the selection and scroll position";

    InspectorMailSummary opened = welcome;
    opened.read = true;
    rows.setMessages({bare, opened});
    EXPECT_EQ(resets.count(), resetsBefore + 1);
    ASSERT_EQ(rows.rowCount(), 2);
    EXPECT_EQ(rows.row(u"m1"_s), 1);
    EXPECT_FALSE(rows.index(1).data(MailMessageListModel::unreadRole).toBool());
    EXPECT_EQ(rows.row(u"m3"_s), -1);
}

} // namespace
} // namespace kiv

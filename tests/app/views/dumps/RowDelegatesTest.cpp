// The rows of the Logs and Dumps lists painted on their own: each keeps its text inside the row it
// is given, however long the entry, and keeps its caption line below the text.
#include <QDateTime>
#include <QFontDatabase>
#include <QStandardItemModel>

#include <gtest/gtest.h>

#include "RowPainting.h"
#include "app/support/TextStyles.h"
#include "app/support/WrappedText.h"
#include "app/views/dumps/DumpEventListModel.h"
#include "app/views/dumps/DumpEventRowDelegate.h"
#include "app/views/logs/LogEntryListModel.h"
#include "app/views/logs/LogEntryRowDelegate.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

constexpr int rowWidth = 420;

QString lines(int count)
{
    QStringList text;
    for (int line = 1; line <= count; ++line) {
        text << u"#%1 OrderController.php(42)"_s.arg(line);
    }
    return text.join(u'\n');
}

int captionHeight(const QFont &font)
{
    return QFontMetrics(TextStyles::caption(font)).height();
}

QModelIndex addLogEntry(QStandardItemModel &model, const QString &headline, const QString &level)
{
    auto *item = new QStandardItem(headline);
    item->setData(headline, LogEntryListModel::headlineRole);
    item->setData(level, LogEntryListModel::levelRole);
    model.appendRow(item);
    return item->index();
}

TEST(LogEntryRowDelegate, GrowsWithItsHeadlineUpToThreeLinesAndPaintsTheLevelBelowIt)
{
    QStandardItemModel model;
    LogEntryRowDelegate delegate;
    test::RowCanvas probe({rowWidth, 10});
    const auto height = [&](const QModelIndex &index) {
        return delegate.sizeHint(probe.option(), index).height();
    };
    const QModelIndex one = addLogEntry(model, lines(1), u"ERROR"_s);
    const QModelIndex two = addLogEntry(model, lines(2), u"ERROR"_s);
    const QModelIndex three = addLogEntry(model, lines(3), u"ERROR"_s);
    const QModelIndex forty = addLogEntry(model, lines(40), u"ERROR"_s);
    EXPECT_LT(height(one), height(two));
    EXPECT_LT(height(two), height(three));
    EXPECT_EQ(height(forty), height(three)) << "a long headline is cut at three lines";

    test::RowCanvas canvas({rowWidth, height(forty)});
    canvas.paint(delegate, forty);
    EXPECT_TRUE(canvas.row().contains(canvas.ink())) << "ink beyond the row at " << canvas.ink().bottom();
    const int caption = captionHeight(canvas.option().font);
    const QRect levelLine(0, canvas.row().bottom() - 5 - caption, rowWidth, caption);
    EXPECT_TRUE(canvas.hasInk(levelLine)) << "the level sits on the row's last line";
}

TEST(LogEntryRowDelegate, PaintsCaddysJSONLinesInFullAtEveryWidth)
{
    // Caddy's access log: one long JSON line per request, with tokens longer than a row is wide.
    const QString lines[] = {
        uR"({"level":"info","ts":1735344000.1234,"logger":"http.log.access.log0","msg":"handled request","request":{"remote_ip":"127.0.0.1","proto":"HTTP/1.1","method":"GET","host":"blog.test","uri":"/wp-admin/admin-ajax.php?action=heartbeat&_nonce=0f1e2d3c4b5a69788796a5b4c3d2e1f0"}})"_s,
        uR"({"level":"error","ts":1735344001.5,"logger":"http.log.error","msg":"dial tcp 127.0.0.1:8100: connect: connection refused","status":502})"_s,
        u"finished "_s + QString(160, u'x'),
    };
    QStandardItemModel model;
    LogEntryRowDelegate delegate;
    for (const QString &line : lines) {
        const QModelIndex index = addLogEntry(model, line, u"ERROR"_s);
        for (int width = 260; width <= 700; width += 37) {
            SCOPED_TRACE(width);
            const int height = delegate.sizeHint(test::RowCanvas({width, 10}).option(), index).height();
            test::RowCanvas canvas({width, height});
            canvas.paint(delegate, index);
            EXPECT_TRUE(canvas.row().contains(canvas.ink()))
                << "ink beyond the row at " << canvas.ink().bottom();
            const int caption = captionHeight(canvas.option().font);
            EXPECT_TRUE(canvas.hasInk(QRect(0, height - 5 - caption, width, caption)))
                << "the level sits whole on the row's last line";
        }
    }
}

TEST(WrappedText, BreaksLongTokensAndElidesOnlyTheLastLine)
{
    const QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    const QFontMetrics metrics(font);
    // Room for 20 characters and a half, so that rounding of advances does not decide a case.
    const int width = metrics.horizontalAdvance(QString(20, u'x')) + metrics.horizontalAdvance(u'x') / 2;
    struct Case
    {
        const char *label;
        QString text;
        QStringList wrapped;
    };
    const Case cases[] = {
        {"fits", u"handled request"_s, {u"handled request"_s}},
        {"between words", u"handled request for blog.test"_s, {u"handled request for "_s, u"blog.test"_s}},
        {"inside a token", QString(30, u'a'), {QString(20, u'a'), QString(10, u'a')}},
        {"a line break", u"one\ntwo"_s, {u"one"_s, u"two"_s}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const QStringList wrapped = WrappedText::wrappedLines(c.text, font, width, 3);
        EXPECT_EQ(wrapped, c.wrapped);
        for (const QString &line : wrapped) {
            EXPECT_LE(metrics.horizontalAdvance(line), width) << line.toStdString();
        }
    }
    // More than three lines: the third ends with an ellipsis, still within the width.
    const QStringList cut = WrappedText::wrappedLines(QString(70, u'b'), font, width, 3);
    ASSERT_EQ(cut.size(), 3);
    EXPECT_EQ(cut[1], QString(20, u'b'));
    EXPECT_TRUE(cut[2].endsWith(u"…"_s)) << cut[2].toStdString();
    EXPECT_LE(metrics.horizontalAdvance(cut[2]), width);
}

QModelIndex addDump(QStandardItemModel &model, const QString &value, const QString &project)
{
    auto *item = new QStandardItem(value);
    item->setData(u"Dump"_s, DumpEventListModel::kindRole);
    item->setData(QDateTime::currentDateTime(), DumpEventListModel::timeRole);
    item->setData(project, DumpEventListModel::projectRole);
    model.appendRow(item);
    return item->index();
}

TEST(DumpEventRowDelegate, KeepsOneHeightAndPaintsAnyValueAboveItsProject)
{
    QStandardItemModel model;
    DumpEventRowDelegate delegate;
    test::RowCanvas probe({rowWidth, 10});
    const QModelIndex small = addDump(model, u"42"_s, u"shop"_s);
    const QModelIndex huge = addDump(model, lines(50), u"shop"_s);
    const QModelIndex unnamed = addDump(model, lines(50), QString());
    const int height = delegate.sizeHint(probe.option(), small).height();
    EXPECT_EQ(delegate.sizeHint(probe.option(), huge).height(), height);

    const int caption = captionHeight(probe.option().font);
    const QRect projectLine(0, height - 5 - caption, rowWidth, caption);
    for (const auto &[index, hasProject] : {std::pair{huge, true}, std::pair{unnamed, false}}) {
        test::RowCanvas canvas({rowWidth, height});
        canvas.paint(delegate, index);
        EXPECT_TRUE(canvas.row().contains(canvas.ink())) << "ink beyond the row at " << canvas.ink().bottom();
        EXPECT_EQ(canvas.hasInk(projectLine), hasProject) << "the project is the row's last line";
    }
}

} // namespace
} // namespace kiv

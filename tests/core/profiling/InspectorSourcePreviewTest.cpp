// The source preview of the profile explorer: line numbering and cuts in user-perceived
// characters, the 2 MB bound at its exact edge, and unreadable files.
#include "core/profiling/InspectorSourcePreview.h"

#include <sys/stat.h>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

const QString tooLarge = u"Source preview is limited to 2 MB. Open Source to view the file in your editor."_s;

TEST(InspectorSourcePreview, NumbersEveryLineAndCutsLongOnesInPerceivedCharacters)
{
    QTemporaryDir folder;
    // "é" written as e and a combining accent: one perceived character, two code units.
    const QByteArray accented = QString(u"e\u0301"_s).repeated(2'001).toUtf8();
    struct Case
    {
        const char *label;
        QByteArray content;
        std::map<std::int64_t, QString> lines;
    };
    const Case cases[] = {
        {"a final line feed gives an empty last line",
         "<?php\necho 1;\n",
         {{1, u"<?php"_s}, {2, u"echo 1;"_s}, {3, u""_s}}},
        {"an empty file is one empty line", "", {{1, u""_s}}},
        {"invalid UTF-8 is replaced, not refused",
         "a\xff"
         "b",
         {{1, u"a\uFFFDb"_s}}},
        {"a long line keeps its first 2,000 perceived characters",
         accented,
         {{1, QString(u"e\u0301"_s).repeated(2'000)}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const QString path = folder.filePath(QString::fromUtf8(c.label).left(20));
        test::writeFile(path, c.content);
        const InspectorSourcePreview preview = InspectorSourcePreview::read(path);
        EXPECT_EQ(preview.message, std::nullopt);
        EXPECT_EQ(preview.lines, c.lines);
    }
}

TEST(InspectorSourcePreview, ReadsUpTo2MBAndRefusesOneByteMore)
{
    QTemporaryDir folder;
    const QString edge = folder.filePath(u"edge.php"_s);
    test::writeFile(edge, QByteArray(InspectorSourcePreview::largestFile - 1, 'x') + "\n");
    const InspectorSourcePreview accepted = InspectorSourcePreview::read(edge);
    EXPECT_EQ(accepted.message, std::nullopt);
    EXPECT_EQ(accepted.lines.size(), 2u);
    EXPECT_EQ(accepted.lines.at(1).size(), InspectorSourcePreview::longestLine);

    const QString over = folder.filePath(u"over.php"_s);
    test::writeFile(over, QByteArray(InspectorSourcePreview::largestFile + 1, '\n'));
    const InspectorSourcePreview refused = InspectorSourcePreview::read(over);
    EXPECT_EQ(refused.message, tooLarge);
    EXPECT_TRUE(refused.lines.empty());
}

TEST(InspectorSourcePreview, AFileThatCannotBeReadGivesItsReason)
{
    QTemporaryDir folder;
    const QString missing = folder.filePath(u"gone.php"_s);
    const InspectorSourcePreview gone = InspectorSourcePreview::read(missing);
    EXPECT_TRUE(gone.lines.empty());
    ASSERT_TRUE(gone.message.has_value());
    EXPECT_TRUE(gone.message->startsWith(u"Could not read source: "_s)) << gone.message->toStdString();
    EXPECT_TRUE(gone.message->contains(missing)) << gone.message->toStdString();

    const QString fifo = folder.filePath(u"pipe.php"_s);
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const InspectorSourcePreview pipe = InspectorSourcePreview::read(fifo);
    EXPECT_EQ(pipe.message, u"Could not read source: "_s + fifo + u" is not a regular file."_s)
        << "a FIFO is refused without waiting for a writer";
}

} // namespace
} // namespace kiv

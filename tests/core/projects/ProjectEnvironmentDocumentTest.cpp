#include <gtest/gtest.h>

#include <QString>

#include "core/foundation/KIVError.h"
#include "core/projects/ProjectEnvironmentDocument.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

QString refusal(const std::optional<QByteArray> &data, const std::map<QString, QString> &changes = {})
{
    try {
        const ProjectEnvironmentDocument document(data);
        document.merging(changes);
    } catch (const KIVError &error) {
        return error.message();
    }
    return {};
}

const QByteArray mixedFile = "# Database\n"
                             "\n"
                             "export DB_HOST=old\n"
                             "KEY=\"first\n"
                             "second\"\n"
                             "OTHER=1\n";

TEST(ProjectEnvironmentDocument, KeepsEveryLineAndIndexesTheAssignments)
{
    const ProjectEnvironmentDocument document(mixedFile);
    EXPECT_EQ(document.lines.size(), 6);
    EXPECT_TRUE(document.endsWithNewline);
    EXPECT_EQ(document.lineSeparator, u"\n"_s);
    const std::map<QString, QString> values = {{u"DB_HOST"_s, u"old"_s},
                                               {u"KEY"_s, ProjectEnvironmentDocument::multilineMarker},
                                               {u"OTHER"_s, u"1"_s}};
    EXPECT_EQ(document.values, values);
    const std::map<QString, int> indexes = {{u"DB_HOST"_s, 2}, {u"KEY"_s, 3}, {u"OTHER"_s, 5}};
    EXPECT_EQ(document.lineIndexes, indexes);
}

TEST(ProjectEnvironmentDocument, TakesNoKeyThatEndsInALineFeed)
{
    // In a carriage-return file a lone line feed stays inside a line, so it can end a "key".
    const ProjectEnvironmentDocument document(QByteArray("A\n=1\r\nA\n=2\r\nB=3\r\n"));
    EXPECT_EQ(document.values, (std::map<QString, QString>{{u"B"_s, u"3"_s}}));
    EXPECT_EQ(document.merging({{u"A"_s, u"4"_s}}), QByteArray("A\n=1\r\nA\n=2\r\nB=3\r\nA=\"4\"\r\n"));
}

TEST(ProjectEnvironmentDocument, ReplacesOnlyTheAssigningLineAndAppendsNewKeysInOrder)
{
    const ProjectEnvironmentDocument document(mixedFile);
    EXPECT_EQ(document.merging({{u"DB_HOST"_s, u"127.0.0.1"_s}}),
              QByteArray("# Database\n\nDB_HOST=\"127.0.0.1\"\nKEY=\"first\nsecond\"\nOTHER=1\n"));
    EXPECT_EQ(document.merging({{u"DB_PORT"_s, u"3306"_s}, {u"DB_DATABASE"_s, u"blog"_s}}),
              mixedFile + "DB_DATABASE=\"blog\"\nDB_PORT=\"3306\"\n");
}

TEST(ProjectEnvironmentDocument, ReadsValuesByTheQuotingAndCommentRules)
{
    struct Case
    {
        const char *line;
        const char *key;
        std::optional<QString> value;
    };
    const Case cases[] = {
        {"KEY='it\\'s'", "KEY", u"it\\'s"_s},
        {"KEY=\"a\\\\\"", "KEY", u"a\\\\"_s},
        {"KEY=value # note", "KEY", u"value"_s},
        {"KEY=value#note", "KEY", u"value#note"_s},
        {"KEY= # note", "KEY", u"# note"_s},
        {"KEY=\"quoted\" trailing", "KEY", u"quoted"_s},
        {"  export   SPACED = x  ", "SPACED", u"x"_s},
        {"exportFOO=1", "exportFOO", u"1"_s},
        {"EMPTY=", "EMPTY", u""_s},
        {"1KEY=x", "1KEY", std::nullopt},
        {"MY-KEY=x", "MY-KEY", std::nullopt},
        {"export", "export", std::nullopt},
        {"# KEY=x", "KEY", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        const ProjectEnvironmentDocument document(QByteArray(c.line) + "\n");
        const auto found = document.values.find(QString::fromUtf8(c.key));
        EXPECT_EQ(found == document.values.end() ? std::nullopt : std::optional(found->second), c.value);
        EXPECT_EQ(document.lines, QStringList{QString::fromUtf8(c.line)});
    }
}

TEST(ProjectEnvironmentDocument, ClosesQuotesOnlyWhenAnEvenRunOfBackslashesPrecedesThem)
{
    EXPECT_TRUE(ProjectEnvironmentDocument::closesQuote(uR"(a\\")", u'"'));
    EXPECT_FALSE(ProjectEnvironmentDocument::closesQuote(uR"(a\")", u'"'));
    EXPECT_TRUE(ProjectEnvironmentDocument::closesQuote(uR"(a\\\\")", u'"'));
    EXPECT_FALSE(ProjectEnvironmentDocument::closesQuote(u"abc'"_s, u'"'));
    // A quote escaped by one backslash leaves the value open to the next line.
    const ProjectEnvironmentDocument document(QByteArray("KEY=\"a\\\"\nrest\"\nNEXT=1\n"));
    EXPECT_EQ(document.values.at(u"KEY"_s), ProjectEnvironmentDocument::multilineMarker);
    EXPECT_EQ(document.values.at(u"NEXT"_s), u"1"_s);
}

TEST(ProjectEnvironmentDocument, KeepsLineEndsAsTheFileHasThem)
{
    struct Case
    {
        const char *label;
        QByteArray file;
        std::map<QString, QString> changes;
        QByteArray merged;
    };
    const Case cases[] = {
        {"equal value, final line end", "A=\"1\"\n", {{u"A"_s, u"1"_s}}, "A=\"1\"\n"},
        {"equal value gains a final line end", "A=1", {{u"A"_s, u"1"_s}}, "A=1\n"},
        {"no change keeps a missing line end", "A=1", {}, "A=1"},
        {"carriage returns on every line",
         "A=1\r\nB=2\r\n",
         {{u"A"_s, u"x"_s}, {u"C"_s, u"3"_s}},
         "A=\"x\"\r\nB=2\r\nC=\"3\"\r\n"},
        {"mixed file ending in a lone line feed", "A=1\r\nB=2\n", {}, "A=1\r\nB=2\n"},
        {"empty file", "", {{u"A"_s, u"1"_s}}, "A=\"1\"\n"},
        {"missing file", {}, {{u"A"_s, u"1"_s}}, "A=\"1\"\n"},
        {"byte-order mark kept", "\xEF\xBB\xBFX=1\n", {{u"Y"_s, u"2"_s}}, "\xEF\xBB\xBFX=1\nY=\"2\"\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::optional<QByteArray> data =
            QByteArrayView(c.label) == "missing file" ? std::nullopt : std::optional(c.file);
        EXPECT_EQ(ProjectEnvironmentDocument(data).merging(c.changes), c.merged);
    }
}

TEST(ProjectEnvironmentDocument, TakesEveryLineEndAsOneAndWritesNewLinesInTheMostCommon)
{
    struct Case
    {
        const char *label;
        QByteArray file;
        QByteArray merged;
    };
    // Each change sets B, which every file assigns once, and adds C.
    const Case cases[] = {
        {"a lone line feed in a carriage-return file", "A=1\r\nB=2\nX=0\r\n",
         "A=1\r\nB=\"x\"\nX=0\r\nC=\"3\"\r\n"},
        {"lone carriage returns", "A=1\rB=2\r", "A=1\rB=\"x\"\rC=\"3\"\r"},
        {"a trailing lone carriage return", "A=1\r\nB=2\r", "A=1\r\nB=\"x\"\rC=\"3\"\r\n"},
        {"mostly line feeds", "A=1\nB=2\nX=0\r\n", "A=1\nB=\"x\"\nX=0\r\nC=\"3\"\n"},
        {"no final line end", "A=1\r\nB=2", "A=1\r\nB=\"x\"\r\nC=\"3\"\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const ProjectEnvironmentDocument document(c.file);
        EXPECT_EQ(document.values.at(u"B"_s), u"2"_s);
        EXPECT_EQ(document.merging({{u"B"_s, u"x"_s}, {u"C"_s, u"3"_s}}), c.merged);
        EXPECT_EQ(document.merging({}), c.file) << "an empty merge changes no byte";
    }
    // A key assigned once behind each kind of line end is a duplicate, not a new key.
    EXPECT_THROW(ProjectEnvironmentDocument(QByteArray("A=1\r\nB=2\rB=3\n")), KIVError);
}

TEST(ProjectEnvironmentDocument, RefusesWhatItCannotReadOrWriteSafely)
{
    const QString duplicateA = u"The project's .env contains duplicate A assignments. Resolve them before "
                               u"provisioning so no value is changed ambiguously."_s;
    const QString unsafe = u"The generated value for A is not a safe single-line environment value."_s;
    struct Case
    {
        const char *label;
        QByteArray file;
        std::map<QString, QString> changes;
        QString message;
    };
    const Case cases[] = {
        {"not UTF-8", "A=\xff\n", {}, u"The project's .env is not UTF-8. It was left untouched."_s},
        {"ends inside a character",
         "A=caf\xc3",
         {},
         u"The project's .env is not UTF-8. It was left untouched."_s},
        {"duplicate", "A=1\nA=2\n", {}, duplicateA},
        {"duplicate through export", "export A=1\nA=2\n", {}, duplicateA},
        {"unfinished quote",
         "A=\"open\nB=1\n",
         {},
         u"The project's .env has an unfinished quoted value. It was left untouched."_s},
        {"dollar", "", {{u"A"_s, u"$HOME"_s}}, unsafe},
        {"double quote", "", {{u"A"_s, u"a\"b"_s}}, unsafe},
        {"backslash", "", {{u"A"_s, u"a\\b"_s}}, unsafe},
        {"line break", "", {{u"A"_s, u"a\nb"_s}}, unsafe},
        {"format character", "", {{u"A"_s, u"a\u200Bb"_s}}, unsafe},
        {"first refusal in key order", "", {{u"B"_s, u"$"_s}, {u"A"_s, u"\t"_s}}, unsafe},
        {"multiline value",
         "A=\"x\ny\"\n",
         {{u"A"_s, u"1"_s}},
         u"A has a multiline value. Change it manually before provisioning; KIV left it untouched."_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(refusal(c.file, c.changes), c.message);
    }
}

} // namespace
} // namespace kiv

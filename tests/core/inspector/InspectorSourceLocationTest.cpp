#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "core/inspector/InspectorSourceLocation.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

/// Locations as "<id>" texts, the form a test compares.
QStringList ids(const std::vector<InspectorSourceLocation> &locations)
{
    QStringList texts;
    for (const InspectorSourceLocation &location : locations) {
        texts << location.id();
    }
    return texts;
}

class InspectorSourceLocationTest : public ::testing::Test
{
protected:
    InspectorSourceLocationTest()
    {
        test::writeFile(m_app + u"/routes/web.php"_s, "<?php");
        test::writeFile(m_app + u"/x.php"_s, "<?php");
        test::writeFile(m_root.filePath(u"srv/lib/y.php"_s), "<?php");
    }

    QTemporaryDir m_root;
    QString m_app = m_root.filePath(u"srv/app"_s);
};

TEST_F(InspectorSourceLocationTest, FindsExistingFilesNamedInLogText)
{
    const QString web = m_app + u"/routes/web.php"_s;
    const QString x = m_app + u"/x.php"_s;
    const std::vector<std::pair<QString, QStringList>> cases{
        {u"at "_s + web + u":12 in closure"_s, {web + u":12"_s}},
        {u"PHP Warning: oops in "_s + x + u" on line 7"_s, {x + u":7"_s}},
        {x + u"(31): App\\Foo->bar()"_s, {x + u":31"_s}},
        {m_app + u"/missing.php:3"_s, {}},
        {x + u":0 and "_s + x + u" alone"_s, {}},
        {x + u":123456789"_s, {x + u":12345678"_s}},
        {m_app + u"/X.PHP:3 and "_s + x + u" On Line 4"_s, {}},
        // One location however often and in whichever form it is written.
        {x + u":12 then "_s + x + u"(12) then "_s + m_app + u"/./x.php:12"_s, {x + u":12"_s}},
        {u"app/Http/Kernel.php:44"_s, {}},
        {u"phar:///srv/app.phar/x.php:3"_s, {}},
    };
    for (const auto &[text, expected] : cases) {
        EXPECT_EQ(ids(InspectorSourceLocation::inLog(text)), expected) << text.toStdString();
    }

    // Only the first 100 references and the first 100,000 characters are looked at.
    QString crowded;
    for (int index = 0; index < 100; ++index) {
        crowded += m_app + u"/missing.php:1\n"_s;
    }
    EXPECT_TRUE(InspectorSourceLocation::inLog(crowded + x + u":5"_s).empty());
    EXPECT_TRUE(InspectorSourceLocation::inLog(QString(100'000, u' ') + x + u":5"_s).empty());
}

TEST_F(InspectorSourceLocationTest, TakesAReportedFileAndClampsItsLine)
{
    const QString x = m_app + u"/x.php"_s;
    struct Case
    {
        QString file;
        std::optional<std::int64_t> line;
        std::optional<QString> base;
        QString expected; // the id, or empty for no location
    };
    const std::vector<Case> cases{
        {x, std::nullopt, std::nullopt, x + u":1"_s},
        {x, -5, std::nullopt, x + u":1"_s},
        {x, 250'000'000, std::nullopt, x + u":100000000"_s},
        {u"phar://"_s + x, 3, std::nullopt, {}},
        {u"x.php"_s, 3, std::nullopt, {}},
        {u"x.php"_s, 3, m_app, x + u":3"_s},
        {u"../lib/y.php"_s, 9, m_app, m_root.filePath(u"srv/lib/y.php"_s) + u":9"_s},
        {m_app, 3, std::nullopt, {}},
        {QString(), 3, m_app, {}},
        {x + QChar(u'\0'), 3, std::nullopt, {}},
    };
    for (const Case &entry : cases) {
        const std::optional<InspectorSourceLocation> location =
            InspectorSourceLocation::local(entry.file, entry.line, entry.base);
        EXPECT_EQ(location ? location->id() : QString(), entry.expected) << entry.file.toStdString();
    }
    EXPECT_EQ(InspectorSourceLocation::local(x, 12)->label(), u"x.php:12"_s);
}

} // namespace
} // namespace kiv

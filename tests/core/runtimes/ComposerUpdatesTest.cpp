#include "core/runtimes/ComposerUpdates.h"

#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/EventWait.h"

namespace kiv {
namespace {

TEST(ComposerUpdates, ReadsAndOrdersVersions)
{
    EXPECT_EQ(ComposerUpdates::Version::parse("v2.8.4")->description, "2.8.4");
    for (const char *invalid : {"2.8", "1000000.0.0", "2.08.1", "V2.8.4", "2.8.4-", "2.8.4 "}) {
        SCOPED_TRACE(invalid);
        EXPECT_FALSE(ComposerUpdates::Version::parse(QString::fromUtf8(invalid)));
    }
    // Each is lower than the next.
    const char *ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                             "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                             "1.10.0",      "2.0.0"};
    for (std::size_t index = 0; index + 1 < std::size(ordered); ++index) {
        SCOPED_TRACE(ordered[index]);
        EXPECT_TRUE(*ComposerUpdates::Version::parse(ordered[index]) <
                    *ComposerUpdates::Version::parse(ordered[index + 1]));
        EXPECT_FALSE(*ComposerUpdates::Version::parse(ordered[index + 1]) <
                     *ComposerUpdates::Version::parse(ordered[index]));
    }
    EXPECT_EQ(*ComposerUpdates::Version::parse("2.8.4+a"), *ComposerUpdates::Version::parse("2.8.4+b"));
}

QCoro::Task<ProcessResult> printing(QString output)
{
    co_return ProcessResult{.stdout = std::move(output)};
}

// Versions and Composer's version line are read by hand; they must read what these patterns, which
// they replace, matched (a version's end is the text's end: a trailing line break is no version).
TEST(ComposerUpdates, ReadsVersionsAsTheirPatternsDo)
{
    const QRegularExpression version(QStringLiteral(
        "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)(?:-[A-Za-z0-9.-]+)?(?:\\+[A-Za-z0-9.-]+)?\\z"));
    const QRegularExpression line(QStringLiteral(
        "(?m)^Composer(?: "
        "version)?\\s+(v?\\d+\\.\\d+\\.\\d+(?:-[A-Za-z0-9.-]+)?(?:\\+[A-Za-z0-9.-]+)?)(?:\\s|$)"));
    const char *versions[] = {
        "0.0.0",     "1.2.3",    "10.20.30", "01.2.3",     "1.02.3",         "1.2.03",    "1.2",
        "1.2.3.4",   "1.2.3-",   "1.2.3+",   "1.2.3-RC1",  "1.2.3-rc.1+b.2", "1.2.3+b-1", "1.2.3-a+b+c",
        "1.2.3-a_b", "1.2.3 ",   " 1.2.3",   "1.2.3-a..b", "1.2.x",          "",          "1..3",
        "1.2.3-+b",  "1.2.3+b-", "١.٢.٣"};
    for (const char *text : versions) {
        SCOPED_TRACE(text);
        const QString input = QString::fromUtf8(text);
        EXPECT_EQ(ComposerUpdates::Version::parse(input).has_value(), version.match(input).hasMatch());
        EXPECT_EQ(ComposerUpdates::Version::parse(u'v' + input).has_value(), version.match(input).hasMatch());
    }
    const char *outputs[] = {
        "Composer version 2.5.5 2023-04-24 17:43:41\n",
        "Composer 2.8.4",
        "Composer version v2.5.5",
        "PHP warning\nComposer version 2.5.5-RC1+b 2023\n",
        "Composer version 2.5.5x\nComposer 2.6.0\n",
        "Composer version\t2.5.5",
        "Composer\n2.5.5",
        "Composerversion 2.5.5",
        "Composer  version 2.5.5",
        "Composer version 2.5",
        "composer version 2.5.5",
        " Composer version 2.5.5",
        "Composer version 02.5.5",
        "Composer version 2.5.5-",
        "Composer version 2.5.5-a\r\n",
        "Composer version 2.5.5;",
        "Composer version 2.5.5-\nComposer version 3.0.0",
        "",
    };
    for (const char *text : outputs) {
        SCOPED_TRACE(text);
        const QString output = QString::fromUtf8(text);
        const QRegularExpressionMatch match = line.match(output);
        const std::optional<ComposerUpdates::Version> expected =
            match.hasMatch() ? ComposerUpdates::Version::parse(match.captured(1)) : std::nullopt;
        const std::optional<QString> read = test::awaitWithin(ComposerUpdates::readInstalledVersion(
            QStringLiteral("/usr/bin/composer"), std::nullopt,
            [output](ProcessRunner::Request, CancellationToken) { return printing(output); }, {}));
        EXPECT_EQ(read, expected ? std::optional<QString>(expected->description) : std::nullopt);
    }
}

TEST(ComposerUpdates, PicksTheNewestStableReleaseThePHPCanRun)
{
    const QByteArray document = R"({"stable": [
        {"version": "2.8.4", "min-php": 70205},
        {"version": "2.9.0-RC1", "min-php": 70205},
        {"version": "3.0.0", "min-php": 80300},
        {"version": "2.2.25", "min-php": 50300}
    ], "preview": []})";
    struct Case
    {
        const char *label;
        std::optional<QString> php;
        QString latest;
    };
    const Case cases[] = {
        {"no PHP", std::nullopt, "3.0.0"},
        {"PHP 8.2", "8.2.36", "2.8.4"},
        {"PHP with a preview suffix counts by its numbers", "8.3.0-RC1", "3.0.0"},
        {"PHP version that does not read sets no limit", "8.3.0RC1", "3.0.0"},
        {"old PHP", "7.1.0", "2.2.25"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ComposerUpdates::latestStable(document, c.php), c.latest);
    }
    EXPECT_EQ(test::outcome([&] { ComposerUpdates::latestStable(document, QStringLiteral("5.2.0")); }),
              "Composer did not return a compatible stable release.");
    EXPECT_NE(
        test::outcome([] { ComposerUpdates::latestStable(R"({"stable": [{"version": "2.8.4"}]})", {}); }),
        "ok");

    using Kind = ComposerUpdateStatus::Kind;
    EXPECT_EQ(ComposerUpdates::status("2.8.3", "2.8.4"), (ComposerUpdateStatus{Kind::available, "2.8.4"}));
    EXPECT_EQ(ComposerUpdates::status("2.9.0", "2.8.4"), (ComposerUpdateStatus{Kind::current, "2.8.4"}));
    EXPECT_EQ(ComposerUpdates::status(std::nullopt, "2.8.4"),
              (ComposerUpdateStatus{Kind::unknownVersion, "2.8.4"}));
}

TEST(ComposerUpdates, ReadsTheVersionOfDebiansComposer)
{
    const std::optional<QString> version = test::awaitWithin(ComposerUpdates::readInstalledVersion(
        QStringLiteral("/usr/bin/composer"), QStringLiteral("/usr/bin"), ProcessRunner::run, {}));
    ASSERT_TRUE(version);
    EXPECT_TRUE(ComposerUpdates::Version::parse(*version)) << version->toStdString();
    EXPECT_FALSE(version->startsWith(u'v'));

    QTemporaryDir folder;
    const QString bin = folder.filePath(QStringLiteral("bin"));
    QDir().mkpath(bin);
    QFile own(bin + QStringLiteral("/composer"));
    ASSERT_TRUE(own.open(QIODevice::WriteOnly));
    own.close();
    EXPECT_TRUE(ComposerUpdates::isManaged(bin + QStringLiteral("/composer"), bin));
    EXPECT_FALSE(ComposerUpdates::isManaged(QStringLiteral("/usr/bin/composer"), bin));
    QFile::remove(bin + QStringLiteral("/composer"));
    ASSERT_TRUE(QFile::link(QStringLiteral("/usr/bin/composer"), bin + QStringLiteral("/composer")));
    EXPECT_FALSE(ComposerUpdates::isManaged(bin + QStringLiteral("/composer"), bin))
        << "a link is not KIV's own";
}

} // namespace
} // namespace kiv

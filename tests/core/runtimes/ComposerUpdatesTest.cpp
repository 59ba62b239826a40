#include "core/runtimes/ComposerUpdates.h"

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

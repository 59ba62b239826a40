#include "core/runtimes/RuntimeVersionLine.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace kiv {
namespace {

RuntimeInstallation installed(RuntimeFamily family, const char *version, const char *source,
                              bool isDefault = false)
{
    return {family, version, QStringLiteral("/%1/%2").arg(source, version), source, isDefault};
}

RuntimeRelease release(RuntimeFamily family, const char *version, bool isInstalled = false)
{
    RuntimeRelease release;
    release.family = family;
    release.version = version;
    release.installIdentifier = version;
    release.isInstalled = isInstalled;
    return release;
}

/// "<line>: <installed versions> -> <offered version and its classification>" for each line.
QStringList describe(const std::vector<RuntimeVersionLine> &lines)
{
    QStringList texts;
    for (const RuntimeVersionLine &line : lines) {
        QStringList versions;
        for (const RuntimeInstallation &installation : line.installed) {
            versions << installation.version;
        }
        QString offered = QStringLiteral("none");
        if (line.availableRelease) {
            const RuntimeRelease &release = *line.availableRelease;
            offered = release.version +
                      (release.isInstalled ? QStringLiteral(" installed")
                       : release.isUpdate
                           ? QStringLiteral(" update from ") + release.updateFromVersion.value_or(QString())
                       : release.isNewVersion ? QStringLiteral(" new")
                                              : QString());
        }
        texts << line.lineLabel + QStringLiteral(": ") + versions.join(u',') + QStringLiteral(" -> ") +
                     offered;
    }
    return texts;
}

TEST(RuntimeVersionLine, GroupsManagedRuntimesAndReleasesByLineNewestFirst)
{
    constexpr RuntimeFamily php = RuntimeFamily::php;
    const std::vector<RuntimeInstallation> installations{installed(php, "8.4.10", "KIV", true),
                                                         installed(php, "8.3.20", "KIV"),
                                                         installed(php, "8.4.5", "Homebrew")};
    const std::vector<RuntimeVersionLine> lines = RuntimeVersionLine::make(
        php, installations, {release(php, "8.5.1"), release(php, "8.4.12"), release(php, "8.3.21")});
    EXPECT_EQ(describe(lines), (QStringList{QStringLiteral("8.5:  -> 8.5.1 new"),
                                            QStringLiteral("8.4: 8.4.10 -> 8.4.12 update from 8.4.10"),
                                            QStringLiteral("8.3: 8.3.20 -> 8.3.21 update from 8.3.20")}))
        << describe(lines).join(u'\n').toStdString();
    EXPECT_EQ(lines[1].id(), QStringLiteral("php-8.4"));
    ASSERT_NE(lines[1].defaultInstallation(), nullptr);
    EXPECT_EQ(lines[1].defaultInstallation()->version, QStringLiteral("8.4.10"));
    EXPECT_TRUE(lines[1].actionRelease().has_value());
}

TEST(RuntimeVersionLine, OffersNothingOlderThanInstalledAndPrefersStableReleases)
{
    constexpr RuntimeFamily php = RuntimeFamily::php;
    const std::vector<RuntimeVersionLine> newerInstalled =
        RuntimeVersionLine::make(php, {installed(php, "8.4.12", "KIV")}, {release(php, "8.4.11")});
    ASSERT_EQ(newerInstalled.size(), 1U);
    EXPECT_FALSE(newerInstalled[0].availableRelease);
    EXPECT_FALSE(newerInstalled[0].actionRelease());

    const std::vector<RuntimeVersionLine> preview =
        RuntimeVersionLine::make(php, {}, {release(php, "8.5.1RC1"), release(php, "8.5.0")});
    ASSERT_EQ(preview.size(), 1U);
    EXPECT_EQ(preview[0].availableRelease->version, QStringLiteral("8.5.0"));

    const std::vector<RuntimeVersionLine> current =
        RuntimeVersionLine::make(php, {installed(php, "8.4.12", "KIV")}, {release(php, "8.4.12", true)});
    EXPECT_TRUE(current[0].availableRelease->isInstalled);
    EXPECT_FALSE(current[0].actionRelease()) << "an installed release is nothing to act on";
}

TEST(RuntimeVersionLine, OrdersLinesByNumberAndKeepsTheDefaultApartFromTheNewest)
{
    constexpr RuntimeFamily node = RuntimeFamily::node;
    const std::vector<RuntimeVersionLine> lines = RuntimeVersionLine::make(
        node, {installed(node, "20.11.0", "KIV", true), installed(node, "20.12.2", "KIV")},
        {release(node, "9.11.2"), release(node, "22.3.0"), release(node, "20.12.2", true)});
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0].lineLabel, QStringLiteral("22"));
    EXPECT_EQ(lines[1].lineLabel, QStringLiteral("20"));
    EXPECT_EQ(lines[2].lineLabel, QStringLiteral("9"));
    EXPECT_EQ(lines[1].primaryInstallation()->version, QStringLiteral("20.12.2"));
    EXPECT_EQ(lines[1].defaultInstallation()->version, QStringLiteral("20.11.0"));
    ASSERT_EQ(lines[1].olderInstallations().size(), 1U);
    EXPECT_TRUE(lines[0].installed.empty());
}

} // namespace
} // namespace kiv

#include "core/runtimes/NodeReleaseCatalog.h"

#include <gtest/gtest.h>

#include "support/EventWait.h"

namespace kiv {
namespace {

const QString platform = QStringLiteral("linux-x64");

QByteArray index()
{
    return R"([
        {"version": "v24.0.0-rc.1", "files": ["linux-x64"], "lts": false},
        {"version": "v22.10.0", "files": ["linux-x64"], "lts": false},
        {"version": "v18.20.4", "files": ["linux-x64"], "lts": "Hydrogen"},
        {"version": "v23.3.0", "files": ["linux-x64", "osx-arm64-tar"], "lts": false},
        {"version": "v22.11.0", "files": ["linux-x64"], "lts": "Jod"},
        {"version": "v20.19.0", "files": ["osx-arm64-tar"], "lts": "Iron"},
        {"version": "v20.18.0", "files": ["linux-x64"], "lts": "Iron"}
    ])";
}

QStringList labels(const NodeReleaseCatalog::Result &result)
{
    QStringList texts;
    for (const RuntimeRelease &release : result.releases) {
        texts << release.version + u'=' + release.label;
    }
    return texts;
}

TEST(NodeReleaseCatalog, OffersTheNewestStableReleaseOfEachLineWithItsLabelAndAliases)
{
    const NodeReleaseCatalog::Result result =
        NodeReleaseCatalog::read(index(), std::nullopt, "2026-12-17", platform);
    EXPECT_EQ(labels(result), (QStringList{"23.3.0=Current", "22.11.0=LTS · Jod", "20.18.0=LTS · Iron"}))
        << "previews, lines below 20 and builds without this machine's archive are left out";
    EXPECT_EQ(result.releases.front().installIdentifier, "v23.3.0");
    EXPECT_EQ(result.releases.front().id(), "node-v23.3.0");
    const std::map<QString, QString> aliases{
        {"lts/*", "22"}, {"lts/hydrogen", "18"}, {"lts/iron", "20"}, {"lts/jod", "22"}};
    EXPECT_EQ(result.aliases, aliases);
}

TEST(NodeReleaseCatalog, LabelsLinesPastTheirEndDateAndKeepsEightLines)
{
    struct Case
    {
        const char *label;
        QByteArray schedule;
        QStringList expected;
    };
    const Case cases[] = {
        {"ended yesterday",
         R"({"v23": {"end": "2026-12-16"}})",
         {"23.3.0=End of life", "22.11.0=LTS · Jod", "20.18.0=LTS · Iron"}},
        {"ends today",
         R"({"v23": {"end": "2026-12-17"}})",
         {"23.3.0=Current", "22.11.0=LTS · Jod", "20.18.0=LTS · Iron"}},
        {"unreadable schedule", "not json", {"23.3.0=Current", "22.11.0=LTS · Jod", "20.18.0=LTS · Iron"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(labels(NodeReleaseCatalog::read(index(), c.schedule, "2026-12-17", platform)), c.expected);
    }

    QByteArray many = "[";
    for (int major = 20; major <= 30; ++major) {
        many += QStringLiteral(R"({"version": "v%1.0.0", "files": ["linux-x64"]},)").arg(major).toUtf8();
    }
    many.chop(1);
    many += "]";
    const NodeReleaseCatalog::Result result =
        NodeReleaseCatalog::read(many, std::nullopt, "2026-12-17", platform);
    ASSERT_EQ(result.releases.size(), 8U);
    EXPECT_EQ(result.releases.front().version, "30.0.0");
    EXPECT_EQ(result.releases.back().version, "23.0.0");
    EXPECT_EQ(result.releases[1].label, "v29 release line");
    EXPECT_TRUE(result.aliases.empty());

    EXPECT_NE(test::outcome(
                  [] { NodeReleaseCatalog::read(R"({"version": "v22.0.0"})", std::nullopt, "", platform); }),
              "ok");
}

} // namespace
} // namespace kiv

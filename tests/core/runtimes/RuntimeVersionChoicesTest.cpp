// The versions a picker offers for a family's installations and the selection it keeps.
#include "core/software/RuntimeProject.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

RuntimeInstallation runtime(RuntimeFamily family, const char *version, const char *source = "KIV")
{
    const QString text = QString::fromUtf8(version);
    return {family, text, QStringLiteral("/r/") + rawValue(family) + u'/' + text + QStringLiteral("/bin/x"),
            QString::fromUtf8(source), false};
}

RuntimeVersionChoice offered(const char *value, const char *title)
{
    return {QString::fromUtf8(value), QString::fromUtf8(title), false, true};
}

RuntimeVersionChoice pinned(const char *value, const char *title, bool available)
{
    return {QString::fromUtf8(value), QString::fromUtf8(title), true, available};
}

struct ChoiceCase
{
    const char *label;
    RuntimeFamily family;
    std::vector<RuntimeInstallation> installations;
    std::optional<QString> selected;
    std::vector<RuntimeVersionChoice> expected;
};

TEST(RuntimeVersionChoices, OffersEachLineItsPreviewAndTheSelection)
{
    const auto php = RuntimeFamily::php;
    const auto node = RuntimeFamily::node;
    const std::vector<RuntimeInstallation> previewOnly = {
        runtime(php, "8.4.1"), runtime(php, "8.4.2", "System"), runtime(php, "8.5.0RC1")};
    const std::vector<RuntimeInstallation> nodes = {runtime(node, "9.0.0"), runtime(node, "20.3.0"),
                                                    runtime(node, "22.1.0"), runtime(php, "8.3.0")};
    const ChoiceCase cases[] = {
        {"a line with only a preview offers the preview; 8.4 names its newest runtime",
         php,
         previewOnly,
         std::nullopt,
         {offered("8.5.0RC1", "8.5.0RC1 · Preview"), offered("8.4", "8.4 (8.4.2)")}},
        {"a selection nothing satisfies is kept as unavailable",
         php,
         previewOnly,
         QStringLiteral("8.3.9"),
         {offered("8.5.0RC1", "8.5.0RC1 · Preview"), offered("8.4", "8.4 (8.4.2)"),
          pinned("8.3.9", "8.3.9 · Unavailable", false)}},
        {"a selection that is an offered line adds nothing",
         php,
         previewOnly,
         QStringLiteral("8.4"),
         {offered("8.5.0RC1", "8.5.0RC1 · Preview"), offered("8.4", "8.4 (8.4.2)")}},
        {"an empty selection adds nothing",
         php,
         {runtime(php, "8.4.2")},
         QString(),
         {offered("8.4", "8.4 (8.4.2)")}},
        {"a selection is compared untrimmed",
         php,
         {runtime(php, "8.4.2")},
         QStringLiteral(" 8.4"),
         {offered("8.4", "8.4 (8.4.2)"), pinned(" 8.4", " 8.4 (8.4.2) · Pinned", true)}},
        {"a preview newer than the line's release follows it; an older one is not offered",
         php,
         {runtime(php, "8.5.1RC1"), runtime(php, "8.5.0"), runtime(php, "8.4.0RC2"), runtime(php, "8.4.0")},
         std::nullopt,
         {offered("8.5", "8.5 (8.5.0)"), offered("8.5.1RC1", "8.5.1RC1 · Preview"),
          offered("8.4", "8.4 (8.4.0)")}},
        {"lines compare digit runs by value",
         php,
         {runtime(php, "8.9.1"), runtime(php, "8.10.0")},
         std::nullopt,
         {offered("8.10", "8.10 (8.10.0)"), offered("8.9", "8.9 (8.9.1)")}},
        {"Node.js lines by major; an alias selection names the version it resolves to",
         node,
         nodes,
         QStringLiteral("lts/iron"),
         {offered("22", "22 (22.1.0)"), offered("20", "20 (20.3.0)"), offered("9", "9 (9.0.0)"),
          pinned("lts/iron", "lts/iron (20.3.0) · Pinned", true)}},
        {"an exact selection is titled without repeating its version",
         node,
         nodes,
         QStringLiteral("22.1.0"),
         {offered("22", "22 (22.1.0)"), offered("20", "20 (20.3.0)"), offered("9", "9 (9.0.0)"),
          pinned("22.1.0", "22.1.0 · Pinned", true)}},
        {"an alias without cached information is unavailable",
         node,
         {runtime(node, "22.1.0")},
         QStringLiteral("lts/jod"),
         {offered("22", "22 (22.1.0)"), pinned("lts/jod", "lts/jod · Unavailable", false)}},
        {"Bun lines have no previews",
         RuntimeFamily::bun,
         {runtime(RuntimeFamily::bun, "1.2.0-canary.1")},
         std::nullopt,
         {offered("1", "1 (1.2.0-canary.1)")}},
        {"no installation of the family offers nothing", RuntimeFamily::bun, nodes, std::nullopt, {}},
    };
    const std::map<QString, QString> aliases = {{QStringLiteral("lts/iron"), QStringLiteral("20")}};
    for (const ChoiceCase &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(RuntimeProject::versionChoices(c.installations, c.family, c.selected, aliases), c.expected);
    }
}

TEST(RuntimeVersionChoices, ListsEachVersionOnceInPreferenceOrder)
{
    const std::vector<RuntimeInstallation> installations = {
        runtime(RuntimeFamily::php, "8.4.2", "System"), runtime(RuntimeFamily::node, "22.1.0"),
        runtime(RuntimeFamily::php, "8.10.0"), runtime(RuntimeFamily::php, "8.4.2"),
        runtime(RuntimeFamily::php, "8.5.0RC1")};
    EXPECT_EQ(RuntimeProject::availableVersions(installations, RuntimeFamily::php),
              QStringList({"8.10.0", "8.5.0RC1", "8.4.2"}));
    EXPECT_EQ(RuntimeProject::availableVersions(installations, RuntimeFamily::bun), QStringList());
}

} // namespace
} // namespace kiv

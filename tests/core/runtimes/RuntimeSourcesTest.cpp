#include "core/runtimes/RuntimeSources.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

RuntimeInstallation php(const char *version, const char *source)
{
    return {RuntimeFamily::php, version, QStringLiteral("/%1/%2").arg(source, version), source, false};
}

RuntimeRelease release(const char *version, bool installed = false)
{
    RuntimeRelease release;
    release.family = RuntimeFamily::php;
    release.version = version;
    release.installIdentifier = version;
    release.isInstalled = installed;
    return release;
}

QString describe(const std::optional<RuntimeSources::TransitionTarget> &target)
{
    if (!target) {
        return QStringLiteral("none");
    }
    if (const auto *installation = std::get_if<RuntimeInstallation>(&*target)) {
        return QStringLiteral("installed ") + installation->version;
    }
    return QStringLiteral("download ") + std::get<RuntimeRelease>(*target).version;
}

TEST(RuntimeSources, SplitsManagedFromExternalRuntimes)
{
    const std::vector<RuntimeInstallation> installations{php("8.3.20", "KIV"), php("8.4.5", "Homebrew"),
                                                         php("8.4.10", "KIV")};
    const auto managed = RuntimeSources::managedInstallations(installations, RuntimeFamily::php);
    ASSERT_EQ(managed.size(), 2U);
    EXPECT_EQ(managed[0].version, "8.4.10");
    EXPECT_EQ(RuntimeSources::externalInstallations(installations, RuntimeFamily::php).size(), 1U);
}

TEST(RuntimeSources, ChoosesWhatAnExternalRuntimeCanBecome)
{
    struct Case
    {
        const char *label;
        RuntimeInstallation external;
        std::vector<RuntimeInstallation> installations;
        std::vector<RuntimeRelease> releases;
        const char *expected;
    };
    const Case cases[] = {
        {"newer release wins",
         php("8.4.5", "Homebrew"),
         {php("8.4.10", "KIV"), php("8.3.20", "KIV")},
         {release("8.5.1"), release("8.4.12"), release("8.3.21")},
         "download 8.4.12"},
        {"installed release",
         php("8.4.5", "Homebrew"),
         {php("8.4.12", "KIV")},
         {release("8.4.12", true)},
         "installed 8.4.12"},
        {"older managed is no replacement", php("8.4.5", "Homebrew"), {php("8.4.3", "KIV")}, {}, "none"},
        {"no preview for a stable runtime", php("8.5.0", "System"), {php("8.5.1RC1", "KIV")}, {}, "none"},
        {"preview for a preview",
         php("8.5.0RC2", "System"),
         {php("8.5.0RC3", "KIV")},
         {},
         "installed 8.5.0RC3"},
        {"managed runtime has none",
         php("8.4.10", "KIV"),
         {php("8.4.12", "KIV")},
         {release("8.4.13")},
         "none"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(describe(RuntimeSources::transitionTarget(c.external, c.installations, c.releases)),
                  c.expected);
    }

    RuntimeRelease rebuilt = release("8.4.12");
    rebuilt.isUpdate = true;
    rebuilt.updateFromVersion = QStringLiteral("8.4.12");
    EXPECT_EQ(describe(RuntimeSources::transitionTarget(php("8.4.5", "Homebrew"), {php("8.4.12", "KIV")},
                                                        {rebuilt})),
              "download 8.4.12");
}

} // namespace
} // namespace kiv

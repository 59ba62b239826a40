#include "core/foundation/KIVPaths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "support/TestEnvironment.h"

namespace kiv {
namespace {

QString permissions(const QString &path)
{
    struct stat info = {};
    stat(QFile::encodeName(path).constData(), &info);
    return QString::number(info.st_mode & 0777, 8);
}

TEST(KIVPaths, NamesTheStandardFoldersUnderTheDataRoot)
{
    const test::TemporaryDataRoot root;
    EXPECT_EQ(KIVPaths::root(), root.path());
    EXPECT_EQ(KIVPaths::bin(), root.filePath("bin"));
    EXPECT_EQ(KIVPaths::runtimes(), root.filePath("runtimes"));
    EXPECT_EQ(KIVPaths::projects(), root.filePath("Projects"));
}

TEST(KIVPaths, DefaultProjectsFolderIsInTheHomeEvenForTheSiblingFolder)
{
    const test::FakeHome home;
    QDir().mkpath(home.filePath(".local/share/Marlo"));
    EXPECT_EQ(KIVPaths::root(), home.filePath(".local/share/Marlo"));
    EXPECT_EQ(KIVPaths::projects(), home.filePath("KIV"));
}

TEST(KIVPaths, TakesTheAccountsHomeWhenHOMEIsUnsetOrEmptyAsTheShimsDo)
{
    const QString account = QDir::cleanPath(QFile::decodeName(getpwuid(getuid())->pw_dir));
    const test::ScopedEnvironmentVariable kivHome("KIV_HOME", std::nullopt);
    const test::ScopedEnvironmentVariable marloHome("MARLO_HOME", std::nullopt);
    for (const std::optional<QString> &value :
         {std::optional<QString>(), std::optional<QString>(QString())}) {
        SCOPED_TRACE(value ? "empty" : "unset");
        const test::ScopedEnvironmentVariable home("HOME", value);
        EXPECT_EQ(KIVPaths::home(), account);
        EXPECT_TRUE(KIVPaths::root().startsWith(account + QStringLiteral("/.local/share/")))
            << KIVPaths::root().toStdString();
    }
}

TEST(KIVPaths, ChildPathStartsWithBinAndTheFixedFoldersThenTheInheritedOnes)
{
    const test::TemporaryDataRoot root;
    const QString fixed =
        root.filePath("bin") + ":/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    struct Case
    {
        const char *label;
        std::optional<QString> inherited;
        QString expected;
    };
    const Case cases[] = {
        {"no PATH", std::nullopt, fixed},
        {"empty PATH", "", fixed},
        {"only foreign tool entries", "/Users/x/Library/Application Support/Ruru/bin", fixed},
        {"inherited kept in order with duplicates", "/opt/homebrew/bin::/usr/bin:/x/Ruru/bin:/bin",
         fixed + ":/opt/homebrew/bin:/usr/bin:/bin"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const test::ScopedEnvironmentVariable path("PATH", c.inherited);
        EXPECT_EQ(KIVPaths::processEnvironment().at("PATH"), c.expected);
    }
    // caddy's certificate folder stays in the data root unless the user chose one.
    for (const auto &[inherited, expected] :
         {std::pair{std::optional<QString>(), root.filePath("caddy/step")},
          std::pair{std::optional<QString>(QStringLiteral("/srv/step")), QStringLiteral("/srv/step")}}) {
        const test::ScopedEnvironmentVariable step("STEPPATH", inherited);
        EXPECT_EQ(KIVPaths::processEnvironment().at("STEPPATH"), expected);
    }
}

TEST(KIVPaths, FindsProgramsInBinFirstAndSkipsForeignAndRelativeOnes)
{
    const test::TemporaryDataRoot root;
    const QTemporaryDir scratch;
    const QString script = "#!/bin/sh\n";
    test::writeFile(root.filePath("bin/kiv-probe"), script.toUtf8(), 0755);
    test::writeFile(scratch.filePath("path/kiv-probe"), script.toUtf8(), 0755);
    test::writeFile(scratch.filePath("Ruru.app/bin/kiv-foreign"), script.toUtf8(), 0755);
    QDir().mkpath(scratch.filePath("links"));
    QFile::link(scratch.filePath("Ruru.app/bin/kiv-foreign"), scratch.filePath("links/kiv-foreign"));
    test::writeFile(scratch.filePath("later/kiv-foreign"), script.toUtf8(), 0755);
    test::writeFile(scratch.filePath("project/bin/kiv-relative"), script.toUtf8(), 0755);
    test::writeFile(scratch.filePath("path/kiv-plain"), script.toUtf8(), 0644);

    const test::ScopedEnvironmentVariable path("PATH", "bin:.:" + scratch.filePath("path") + ":" +
                                                           scratch.filePath("links") + ":" +
                                                           scratch.filePath("later"));
    const QString previous = QDir::currentPath();
    QDir::setCurrent(scratch.filePath("project"));

    EXPECT_EQ(KIVPaths::executable("kiv-probe"), root.filePath("bin/kiv-probe"));
    EXPECT_EQ(KIVPaths::executable("kiv-foreign"), scratch.filePath("later/kiv-foreign"));
    EXPECT_EQ(KIVPaths::executable("kiv-relative"), std::nullopt);
    EXPECT_EQ(KIVPaths::executable("kiv-plain"), std::nullopt);
    EXPECT_EQ(KIVPaths::executable("bin/kiv-probe"), std::nullopt);
    EXPECT_EQ(KIVPaths::executable(""), std::nullopt);
    EXPECT_FALSE(KIVPaths::isIndependentExecutable(scratch.filePath("links/kiv-foreign")));
    EXPECT_TRUE(KIVPaths::isIndependentExecutable(scratch.filePath("later/kiv-foreign")));
    QDir::setCurrent(previous);
}

TEST(KIVPaths, EnsureDirectoryCreatesPrivateFoldersAndKeepsExistingOnes)
{
    const QTemporaryDir scratch;
    const QString nested = scratch.filePath("a/b/c");
    EXPECT_EQ(KIVPaths::ensureDirectory(nested), nested);
    EXPECT_EQ(permissions(scratch.filePath("a")), "700");
    EXPECT_EQ(permissions(nested), "700");

    QDir().mkpath(scratch.filePath("open"));
    chmod(QFile::encodeName(scratch.filePath("open")).constData(), 0755);
    KIVPaths::ensureDirectory(scratch.filePath("open"));
    EXPECT_EQ(permissions(scratch.filePath("open")), "755");

    test::writeFile(scratch.filePath("file"), "x");
    EXPECT_THROW(KIVPaths::ensureDirectory(scratch.filePath("file/child")), std::system_error);
}

} // namespace
} // namespace kiv

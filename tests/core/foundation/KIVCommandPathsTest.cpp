#include "core/foundation/KIVCommandPaths.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

TEST(KIVCommandPaths, ExpressesDataRootLocationsUnderTheCommandRoot)
{
    const QString home = "/home/ada";
    const QString sibling = "/home/ada/.local/share/Marlo";
    const QString alias = "/home/ada/.local/share/KIV";
    struct Case
    {
        const char *label;
        QString location;
        QString root;
        EnvironmentMap environment;
        QString expected;
    };
    const Case cases[] = {
        {"inside the sibling folder", sibling + "/bin/kiv", sibling, {}, alias + "/bin/kiv"},
        {"the data root itself", sibling, sibling, {}, alias},
        {"a path sharing only the prefix", sibling + "2/x", sibling, {}, sibling + "2/x"},
        {"outside the data root", "/usr/bin/php", sibling, {}, "/usr/bin/php"},
        {"own folder needs no alias", alias + "/bin/kiv", alias, {}, alias + "/bin/kiv"},
        {"custom home keeps the sibling folder",
         sibling + "/bin/kiv",
         sibling,
         {{"KIV_HOME", sibling}},
         sibling + "/bin/kiv"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(KIVCommandPaths::path(c.location, c.root, home, c.environment), c.expected);
    }
    EXPECT_EQ(KIVCommandPaths::root(sibling, home, {}), alias);
    EXPECT_EQ(KIVCommandPaths::root(sibling, home, {{"MARLO_HOME", sibling}}), sibling);
}

class AliasPreparation : public testing::Test
{
protected:
    void SetUp() override
    {
        QDir().mkpath(sibling);
        chmod(QFile::encodeName(home.filePath(".local")).constData(), 0700);
        chmod(QFile::encodeName(home.filePath(".local/share")).constData(), 0700);
        chmod(QFile::encodeName(sibling).constData(), 0700);
    }

    QString prepare() const { return KIVCommandPaths::prepare(sibling, home.path(), {}); }

    void expectRefusal(const QString &message) const
    {
        try {
            prepare();
            ADD_FAILURE() << "prepare() accepted the layout";
        } catch (const KIVError &error) {
            EXPECT_EQ(error.message(), message);
        }
    }

    test::FakeHome home;
    QString sibling = home.filePath(".local/share/Marlo");
    QString alias = home.filePath(".local/share/KIV");
};

TEST_F(AliasPreparation, CreatesTheAliasOnceAndAcceptsItAfterwards)
{
    if (test::isRoot()) {
        // Root passes every ownership and access check; the user's own run is what counts.
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    EXPECT_EQ(prepare(), alias);
    EXPECT_EQ(QFile::symLinkTarget(alias), sibling);
    EXPECT_EQ(prepare(), alias);
    // With a custom home nothing is read or written, even for the sibling folder.
    EXPECT_EQ(KIVCommandPaths::prepare(sibling, home.path(), {{"KIV_HOME", sibling}}), sibling);
}

TEST_F(AliasPreparation, LeavesAnAliasPointingElsewhereUntouched)
{
    const QTemporaryDir other;
    ASSERT_TRUE(QFile::link(other.path(), alias));
    expectRefusal(alias +
                  " already exists and is not KIV's expected command alias. It was left unchanged; review "
                  "that path before updating terminal setup.");
    EXPECT_EQ(QFile::symLinkTarget(alias), other.path());

    QFile::remove(alias);
    QDir().mkpath(alias);
    expectRefusal(alias +
                  " already exists and is not KIV's expected command alias. It was left unchanged; review "
                  "that path before updating terminal setup.");
    EXPECT_TRUE(QFileInfo(alias).isDir());
}

TEST_F(AliasPreparation, RefusesFoldersThatAreLinksOrSharedOrMissing)
{
    if (test::isRoot()) {
        // Root passes every ownership and access check; the user's own run is what counts.
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    const QString ownedMessage =
        "KIV's command alias requires owned directories without shared write access: ";

    chmod(QFile::encodeName(home.filePath(".local/share")).constData(), 0775);
    expectRefusal(ownedMessage + home.filePath(".local/share"));
    chmod(QFile::encodeName(home.filePath(".local/share")).constData(), 0700);

    // The sibling folder replaced by a link where a real folder must be.
    const QTemporaryDir realSibling;
    QDir(sibling).removeRecursively();
    ASSERT_TRUE(QFile::link(realSibling.path(), sibling));
    expectRefusal(ownedMessage + sibling);
    QFile::remove(sibling);

    expectRefusal("KIV's existing data directory is missing: " + sibling);
    EXPECT_FALSE(QFileInfo::exists(alias));
}

} // namespace
} // namespace kiv

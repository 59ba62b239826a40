#include "core/control/PHPUpdateState.h"

#include <sys/stat.h>
#include <utime.h>

#include <QFile>

#include <gtest/gtest.h>

#include "core/foundation/SyncWait.h"
#include "core/runtimes/RuntimeContext.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/sites/SiteManager.h"
#include "core/sites/SiteTestSupport.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

class PHPUpdateStateTest : public testing::Test
{
protected:
    PHPUpdateStateTest() { test::writeFile(m_source.executablePath, "#!/bin/sh\n", 0755); }

    PHPUpdateState capture(bool includeExecutableIdentity = true)
    {
        return PHPUpdateState::capture(m_workspace.manager(), m_runtimes, m_source, std::nullopt,
                                       includeExecutableIdentity);
    }

    test::SiteWorkspace m_workspace;
    RuntimeManager m_runtimes{RuntimeContext{.root = m_workspace.root()}};
    RuntimeInstallation m_source =
        RuntimeInstallation::make(RuntimeFamily::php, u"8.5.11"_s,
                                  m_workspace.root().path() + u"/runtimes/php/8.5.11/bin/php"_s, u"KIV"_s);
};

TEST_F(PHPUpdateStateTest, CoversThePHPSitesInIdentifierOrderAndTheirPins)
{
    SiteManager &sites = m_workspace.manager();
    const Site first = sites.link(m_workspace.makeProject(u"first"_s, {{u"index.php"_s, "<?php"}}));
    const Site second = sites.link(m_workspace.makeProject(u"second"_s, {{u"index.php"_s, "<?php"}}));
    sites.linkProxy(u"upstream"_s, u"http://127.0.0.1:5173"_s);

    const PHPUpdateState state = capture();
    ASSERT_EQ(state.sites.size(), 2u) << "a proxy site runs no PHP";
    const bool firstSortsFirst = first.id.toString(QUuid::WithoutBraces).toUpper() <
                                 second.id.toString(QUuid::WithoutBraces).toUpper();
    EXPECT_EQ(state.sites[0].id, firstSortsFirst ? first.id : second.id);
    EXPECT_EQ(state.json.at("sites").at(0).at("state"), "Stopped");
    EXPECT_FALSE(state.json.contains("defaultRevision"));
    EXPECT_EQ(capture().digest(), state.digest()) << "nothing changed";
    EXPECT_EQ(state.digest().size(), 64);

    Site pinned = first;
    pinned.phpVersion = u"8.5.11"_s;
    syncWait(sites.updateInBackground(pinned));
    const PHPUpdateState changed = capture();
    EXPECT_NE(changed.digest(), state.digest());
    EXPECT_EQ(changed.sites[firstSortsFirst ? 0 : 1].pin, u"8.5.11"_s);
}

TEST_F(PHPUpdateStateTest, BindsTheSourceExecutableByFileNumberSizeAndTime)
{
    const PHPUpdateState before = capture();
    EXPECT_EQ(capture(false).json.at("executableIdentity"), "");

    // A new file with the same size and modification time in its place.
    struct stat original = {};
    ASSERT_EQ(::lstat(QFile::encodeName(m_source.executablePath).constData(), &original), 0);
    const QString replacement = m_source.executablePath + u".new"_s;
    test::writeFile(replacement, "#!/bin/sh\n", 0755);
    const utimbuf times{original.st_atime, original.st_mtime};
    ASSERT_EQ(::utime(QFile::encodeName(replacement).constData(), &times), 0);
    ASSERT_TRUE(QFile::remove(m_source.executablePath));
    ASSERT_TRUE(QFile::rename(replacement, m_source.executablePath));
    EXPECT_NE(capture().digest(), before.digest());

    ASSERT_TRUE(QFile::remove(m_source.executablePath));
    EXPECT_THROW(capture(false), std::system_error) << "a missing executable fails the capture either way";
}

} // namespace
} // namespace kiv

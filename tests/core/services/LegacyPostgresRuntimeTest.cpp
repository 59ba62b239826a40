#include "core/services/engines/LegacyPostgresRuntime.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

class LegacyPostgresRuntimeTest : public testing::Test
{
protected:
    /// A package manager's keg with its programs, shared files and libraries, and the `opt` link to it.
    QString keg(const QString &formula, const QString &version, bool withLib = true)
    {
        const QString folder = m_brew.path() + u"/Cellar/"_s + formula + u'/' + version;
        test::writeFile(folder + u"/bin/postgres"_s, "#!/bin/sh\necho 'postgres (PostgreSQL) 16.4'\n", 0755);
        test::writeFile(folder + u"/bin/initdb"_s, "#!/bin/sh\n", 0755);
        // Every PostgreSQL up to 15 ships its old server name as a link to the server.
        QFile::link(u"postgres"_s, folder + u"/bin/postmaster"_s);
        test::writeFile(folder + u"/share/"_s + formula + u"/postgres.bki"_s, "bki");
        if (withLib) {
            test::writeFile(folder + u"/lib/postgresql/plpgsql.so"_s, "elf");
        }
        QDir().mkpath(m_brew.path() + u"/opt"_s);
        QFile::link(folder, m_brew.path() + u"/opt/"_s + formula);
        return m_brew.path() + u"/opt/"_s + formula + u"/bin/postgres"_s;
    }
    QString tools() const { return m_root.path() + u"/tools"_s; }

    QTemporaryDir m_brew;
    QTemporaryDir m_root;
};

TEST_F(LegacyPostgresRuntimeTest, CopiesAVersionedKegsProgramsOnceAndLinksItsResources)
{
    const QString found = keg(u"postgresql@16"_s, u"16.4"_s);
    const QString prefix = tools() + u"/postgresql-runtime/postgresql@16-16.4"_s;
    const QString copy = LegacyPostgresRuntime::relocated(tools(), found);
    EXPECT_EQ(copy, prefix + u"/Cellar/postgresql@16/16.4/bin/postgres"_s);
    EXPECT_FALSE(QFileInfo(copy).isSymLink());
    EXPECT_TRUE(QFileInfo(copy).isExecutable());
    EXPECT_TRUE(QFileInfo::exists(prefix + u"/Cellar/postgresql@16/16.4/bin/initdb"_s));
    EXPECT_EQ(QFileInfo(prefix + u"/Cellar/postgresql@16/16.4/bin/postmaster"_s).symLinkTarget(), copy);
    EXPECT_EQ(QFile::symLinkTarget(prefix + u"/opt/postgresql@16"_s),
              prefix + u"/Cellar/postgresql@16/16.4"_s);
    // From the copied programs' folder, the shared files and libraries lead back to the keg.
    EXPECT_TRUE(QFileInfo::exists(prefix + u"/Cellar/postgresql@16/16.4/share/postgresql@16/postgres.bki"_s));
    EXPECT_TRUE(QFileInfo::exists(prefix + u"/Cellar/postgresql@16/16.4/lib/postgresql/plpgsql.so"_s));
    EXPECT_EQ(QDir(tools() + u"/postgresql-runtime"_s)
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{u"postgresql@16-16.4"_s});

    // A later start reuses the copy and only repairs a missing link.
    test::writeFile(copy, "#!/bin/sh\necho kept\n", 0755);
    QFile::remove(prefix + u"/opt/postgresql@16"_s);
    EXPECT_EQ(LegacyPostgresRuntime::relocated(tools(), found), copy);
    EXPECT_EQ(QFileInfo(copy).size(), QByteArray("#!/bin/sh\necho kept\n").size());
    EXPECT_TRUE(QFileInfo(prefix + u"/opt/postgresql@16"_s).isSymLink());
}

TEST_F(LegacyPostgresRuntimeTest, LeavesOtherInstallationsWhereTheyAreAndRefusesKegsItCannotCopyWhole)
{
    test::writeFile(m_brew.path() + u"/usr/lib/postgresql/15/bin/postgres"_s, "#!/bin/sh\n", 0755);
    const QString debian = m_brew.path() + u"/usr/lib/postgresql/15/bin/postgres"_s;
    EXPECT_EQ(LegacyPostgresRuntime::relocated(tools(), debian), debian);
    const QString unversioned = keg(u"postgresql"_s, u"17.0"_s);
    EXPECT_EQ(LegacyPostgresRuntime::relocated(tools(), unversioned), unversioned);

    const QString bare = keg(u"postgresql@14"_s, u"14.9"_s, false);
    try {
        LegacyPostgresRuntime::relocated(tools(), bare);
        ADD_FAILURE() << "a keg without libraries was copied";
    } catch (const KIVError &error) {
        EXPECT_EQ(error.message(), u"The PostgreSQL package is missing its lib resources."_s);
    }
    // A link that leads out of the programs' folder is not carried into the copy.
    const QString outward = keg(u"postgresql@13"_s, u"13.16"_s);
    QFile::link(u"/bin/sh"_s, m_brew.path() + u"/Cellar/postgresql@13/13.16/bin/sh"_s);
    try {
        LegacyPostgresRuntime::relocated(tools(), outward);
        ADD_FAILURE() << "a link out of the programs' folder was copied";
    } catch (const KIVError &error) {
        EXPECT_EQ(error.message(),
                  u"The PostgreSQL installation's program sh links outside its folder, so KIV "
                  u"did not copy the installation."_s);
    }
    // Nothing half-made stays behind.
    EXPECT_EQ(QDir(tools() + u"/postgresql-runtime"_s)
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList());
}

} // namespace
} // namespace kiv

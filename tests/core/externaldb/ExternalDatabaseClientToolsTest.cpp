#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/externaldb/connections/ExternalDatabaseClient.h"
#include "core/foundation/SyncWait.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

/// Empty executables standing in for client tools: the search only looks at files.
class ToolFolders : public ::testing::Test
{
protected:
    void tool(const QString &relative)
    {
        const QString path = m_root.filePath(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    ExternalDatabaseClient::SearchPlaces places() const
    {
        return ExternalDatabaseClient::SearchPlaces{.home = m_root.filePath(u"home"_s),
                                                    .homebrewPrefixes = {m_root.filePath(u"brew"_s)},
                                                    .applications = m_root.filePath(u"Applications"_s),
                                                    .postgresReleases =
                                                        m_root.filePath(u"usr/lib/postgresql"_s),
                                                    .systemPrograms = {m_root.filePath(u"usr/bin"_s)}};
    }
    QString find(const QString &name, ServiceKind kind, std::optional<QString> hint = {},
                 std::optional<ExternalDatabaseRecoverySource> recovery = {})
    {
        ExternalDatabaseConnection connection = ExternalDatabaseConnection::make(
            QUuid::createUuid(), u"x"_s, kind, u"127.0.0.1"_s, std::nullopt, std::nullopt, std::nullopt,
            kind == ServiceKind::postgresql ? std::optional(u"postgres"_s) : std::nullopt, u"Local"_s, hint,
            recovery);
        QString result;
        const QString outcome = test::outcome([&] {
            result = ExternalDatabaseClient::resolvedTool(name, connection, m_root.filePath(u"kiv"_s), {},
                                                          places())
                         .path;
        });
        return outcome == u"ok"_s ? result.mid(m_root.path().size() + 1) : outcome;
    }
    QTemporaryDir m_root;
};

TEST_F(ToolFolders, PrefersTheDataRootThenTheHintedReleaseThenTheSystem)
{
    tool(u"usr/bin/psql"_s);
    tool(u"usr/lib/postgresql/15/bin/psql"_s);
    tool(u"usr/lib/postgresql/16/bin/psql"_s);
    tool(u"usr/lib/postgresql/160/bin/psql"_s);
    EXPECT_EQ(find(u"psql"_s, ServiceKind::postgresql), u"usr/lib/postgresql/160/bin/psql"_s);
    EXPECT_EQ(find(u"psql"_s, ServiceKind::postgresql, u"16.2"_s), u"usr/lib/postgresql/16/bin/psql"_s);
    tool(u"kiv/bin/psql"_s);
    EXPECT_EQ(find(u"psql"_s, ServiceKind::postgresql), u"kiv/bin/psql"_s);
    // A hinted release wins over an earlier folder that names none.
    EXPECT_EQ(find(u"psql"_s, ServiceKind::postgresql, u"16.2"_s), u"usr/lib/postgresql/16/bin/psql"_s);
    EXPECT_EQ(find(u"mysql"_s, ServiceKind::postgresql), u"This database client is not supported."_s);
    EXPECT_EQ(
        find(u"mysqldump"_s, ServiceKind::mysql),
        u"The MySQL command-line client could not be found. Install its runtime in KIV or select an existing "
        u"installation that includes mysqldump."_s);
}

TEST_F(ToolFolders, KeepsMySQLAndMariaDBClientsApart)
{
    tool(u"brew/opt/mariadb/bin/mariadb"_s);
    QDir().mkpath(m_root.filePath(u"brew/bin"_s));
    ASSERT_TRUE(QFile::link(m_root.filePath(u"brew/opt/mariadb/bin/mariadb"_s),
                            m_root.filePath(u"brew/bin/mysql"_s)));
    EXPECT_EQ(find(u"mysql"_s, ServiceKind::mysql).left(30), u"The MySQL command-line client "_s);
    EXPECT_EQ(find(u"mariadb"_s, ServiceKind::mariaDB), u"brew/opt/mariadb/bin/mariadb"_s);
    QFile::remove(m_root.filePath(u"brew/opt/mariadb/bin/mariadb"_s));
    tool(u"brew/opt/mariadb/bin/mysql"_s);
    EXPECT_EQ(find(u"mariadb"_s, ServiceKind::mariaDB), u"brew/opt/mariadb/bin/mysql"_s);
}

TEST_F(ToolFolders, UsesOnlyAStoppedInstallationsOwnTools)
{
    tool(u"usr/bin/psql"_s);
    tool(u"old/bin/postgres"_s);
    const ExternalDatabaseRecoverySource source{
        m_root.filePath(u"old/data"_s), m_root.filePath(u"old/bin/postgres"_s), {}};
    EXPECT_EQ(find(u"psql"_s, ServiceKind::postgresql, {}, source),
              u"The selected source runtime does not include the required database client."_s);
    tool(u"old/bin/psql"_s);
    EXPECT_EQ(find(u"psql"_s, ServiceKind::postgresql, {}, source), u"old/bin/psql"_s);

    const ExternalDatabaseClient::VerifiedRuntime runtime = syncWait(ExternalDatabaseClient::verifiedRuntime(
        m_root.filePath(u"old/bin/postgres"_s), ServiceKind::postgresql, m_root.filePath(u"kiv"_s), {}));
    EXPECT_EQ(runtime.clients.size(), 1u);
    EXPECT_EQ(runtime.tool(u"psql"_s, ServiceKind::postgresql), m_root.filePath(u"old/bin/psql"_s));
    EXPECT_EQ(test::outcome([&] { runtime.tool(u"pg_dump"_s, ServiceKind::postgresql); }),
              u"The selected runtime does not include the required database client."_s);
    QFile::remove(m_root.filePath(u"old/bin/psql"_s));
    EXPECT_EQ(test::outcome([&] { runtime.tool(u"psql"_s, ServiceKind::postgresql); }),
              u"The selected database client changed or is unavailable."_s);
    // A link elsewhere into the package store is used only through its verified package.
    tool(u"kiv/tools/service-runtimes/postgresql/pkg/payload/bin/postgres"_s);
    QDir().mkpath(m_root.filePath(u"elsewhere"_s));
    ASSERT_TRUE(
        QFile::link(m_root.filePath(u"kiv/tools/service-runtimes/postgresql/pkg/payload/bin/postgres"_s),
                    m_root.filePath(u"elsewhere/postgres"_s)));
    EXPECT_EQ(test::outcome([&] {
                  syncWait(ExternalDatabaseClient::verifiedRuntime(m_root.filePath(u"elsewhere/postgres"_s),
                                                                   ServiceKind::postgresql,
                                                                   m_root.filePath(u"kiv"_s), {}));
              }),
              u"The exact signed database runtime is unavailable or changed."_s);
}

} // namespace
} // namespace kiv

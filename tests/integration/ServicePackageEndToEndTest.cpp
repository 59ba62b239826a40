// Signed engine packages built from Debian's servers, installed through the whole road (signed
// catalogue, download, checks, commit) and then run from their installed folders.
#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/ProcessRunner.h"
#include "core/foundation/SyncWait.h"
#include "core/packages/services/PrebuiltServiceInstallation.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/ServicePackageFixture.h"
#include "package-kit/TestSigningKey.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace PrebuiltServiceDownload;
namespace Fixture = test::ServicePackageFixture;

/// A server started by a test, stopped at the end of the test on every way out.
class RunningServer
{
public:
    RunningServer(const QString &program, const QStringList &arguments)
    {
        m_process.setProgram(program);
        m_process.setArguments(arguments);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start();
    }
    ~RunningServer()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5'000)) {
                m_process.kill();
                m_process.waitForFinished(5'000);
            }
        }
    }
    RunningServer(const RunningServer &) = delete;
    RunningServer &operator=(const RunningServer &) = delete;

    /// Waits until the server's output contains `text`; false when it ended or time ran out.
    bool waitForOutput(const QByteArray &text, int milliseconds = 20'000)
    {
        const QDeadlineTimer deadline(milliseconds);
        while (!m_output.contains(text)) {
            if (m_process.state() == QProcess::NotRunning || deadline.hasExpired() ||
                !m_process.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
                m_output += m_process.readAll();
                return m_output.contains(text);
            }
            m_output += m_process.readAll();
        }
        return true;
    }
    const QByteArray &output() const { return m_output; }

private:
    QProcess m_process;
    QByteArray m_output;
};

QString standardOutput(const QString &program, const QStringList &arguments)
{
    ProcessRunner::Request request{
        .executable = program,
        .arguments = arguments,
        .timeout = 30,
        .outputLimit = 100'000,
    };
    const ProcessResult result = syncWait(ProcessRunner::run(std::move(request), {}));
    result.requireSuccess();
    return result.stdout.trimmed();
}

class ServicePackageEndToEnd : public testing::Test
{
protected:
    ServicePackageEndToEnd()
        : m_origin(m_served.path())
    {}

    void serve(const std::vector<const Fixture::EnginePackage *> &engines)
    {
        std::vector<Package> packages;
        for (const Fixture::EnginePackage *engine : engines) {
            Fixture::publish(m_origin, *engine);
            packages.push_back(engine->package);
        }
        Fixture::publishCatalogue(m_origin, m_key, packages);
    }
    InstalledRuntime installing(ServiceKind kind, const QString &version)
    {
        const Configuration configuration{.origin = m_origin.origin(), .publicKey = m_key.publicKey()};
        return syncWait(install(kind, version, std::nullopt, m_dataRoot.path(), configuration,
                                m_origin.sessionConfiguration(), {}, {}));
    }

    test::TemporaryDataRoot m_dataRoot;
    QTemporaryDir m_served;
    test::LoopbackPackageOrigin m_origin;
    test::TestSigningKey m_key;
};

TEST_F(ServicePackageEndToEnd, InstalledRedisAnswersItsInstalledClient)
{
    serve({&Fixture::redis()});
    const InstalledRuntime redis = installing(ServiceKind::redis, QStringLiteral("Default"));

    const QString data = m_dataRoot.filePath(QStringLiteral("services/redis"));
    ASSERT_TRUE(QDir().mkpath(data));
    const QString port = QString::number(test::freeLoopbackPort());
    RunningServer server(redis.executable(), {
                                                 QStringLiteral("--bind"),
                                                 QStringLiteral("127.0.0.1"),
                                                 QStringLiteral("--port"),
                                                 port,
                                                 QStringLiteral("--dir"),
                                                 data,
                                                 QStringLiteral("--save"),
                                                 QString(),
                                                 QStringLiteral("--appendonly"),
                                                 QStringLiteral("no"),
                                                 QStringLiteral("--daemonize"),
                                                 QStringLiteral("no"),
                                             });
    ASSERT_TRUE(server.waitForOutput("Ready to accept connections")) << server.output().toStdString();

    const QString client = redis.clients().at(QStringLiteral("redis-cli"));
    EXPECT_EQ(standardOutput(client, {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                                      port, QStringLiteral("ping")}),
              QStringLiteral("PONG"));
}

TEST_F(ServicePackageEndToEnd, InstallsEachKindInItsOwnFolderAndRunsItsPrograms)
{
    const Fixture::EnginePackage &postgres = Fixture::postgreSQL();
    const Fixture::EnginePackage &mariadb = Fixture::mariaDB();
    const Fixture::EnginePackage &memcached = Fixture::memcached();
    serve({&postgres, &mariadb, &memcached});

    const InstalledRuntime postgresRuntime = installing(ServiceKind::postgresql, QStringLiteral("15"));
    const InstalledRuntime mariadbRuntime = installing(ServiceKind::mariaDB, QStringLiteral("Default"));
    const InstalledRuntime memcachedRuntime = installing(ServiceKind::memcached, memcached.package.version);
    EXPECT_EQ(postgresRuntime.root, kindDirectory(m_dataRoot.path(), ServiceKind::postgresql) + u'/' +
                                        postgres.package.id + QStringLiteral("/payload"));

    EXPECT_TRUE(standardOutput(postgresRuntime.executable(), {QStringLiteral("--version")})
                    .startsWith(QStringLiteral("postgres (PostgreSQL) ") + postgres.package.version));
    EXPECT_TRUE(
        standardOutput(postgresRuntime.clients().at(QStringLiteral("psql")), {QStringLiteral("--version")})
            .startsWith(QStringLiteral("psql (PostgreSQL) ") + postgres.package.version));
    EXPECT_TRUE(standardOutput(mariadbRuntime.executable(), {QStringLiteral("--version")})
                    .contains(QStringLiteral("Ver ") + mariadb.package.version));
    EXPECT_EQ(standardOutput(memcachedRuntime.executable(), {QStringLiteral("-V")}),
              QStringLiteral("memcached ") + memcached.package.version);
    EXPECT_EQ(installed(ServiceKind::redis, QStringLiteral("Default"), std::nullopt, m_dataRoot.path(), false,
                        Configuration{.origin = m_origin.origin(), .publicKey = m_key.publicKey()})
                  .runtime,
              std::nullopt);
}

} // namespace
} // namespace kiv

// A copy of one pgbench database (scale 70 is about 1 GB) from a PostgreSQL 15 server started
// outside KIV into a new managed instance, against doing the same by hand. The basis is like for
// like: the reference also makes its cluster with initdb and starts it inside its time, then runs
// `pg_dump -Fc | pg_restore --create` into it. The runs are paired, KIV's first in every other
// pair and the reference's in the rest, and each pair prints both times and their ratio, then
// where KIV's time went, step by step (the operation the copy showed). KIV's copy also counts
// every table's rows on the source twice and on the destination once; the review before it is
// timed on its own.
// PostgreSQL refuses to run as root: bench/database-copy.sh runs this program as nobody.
//   kiv-bench-database-copy [scale, default 70] [pairs, default 3]
//   kiv-bench-database-copy --prepare   (builds the signed test package, as root, and ends)

#include <algorithm>
#include <cstdio>
#include <exception>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include "core/externaldb/copy/ExternalDatabaseCopyManager.h"
#include "core/foundation/SyncWait.h"
#include "core/services/engines/ServiceEngineSource.h"
#include "core/services/registry/ServiceManager.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/ServicePackageFixture.h"
#include "package-kit/TestSigningKey.h"
#include "support/LoopbackPorts.h"

namespace {

using namespace kiv;
using namespace Qt::StringLiterals;
namespace Fixture = test::ServicePackageFixture;

const QString programs = u"/usr/lib/postgresql/15/bin/"_s;
const QString password = u"bench-password"_s;

void run(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment = {})
{
    QProcess process;
    if (!environment.isEmpty()) {
        process.setProcessEnvironment(environment);
    }
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        throw std::runtime_error((program + u" failed"_s).toStdString());
    }
}

/// A PostgreSQL 15 cluster of its own, started on a free port with its socket in its folder.
class Cluster
{
public:
    explicit Cluster(const QString &superuser)
        : port(test::freeLoopbackPort())
    {
        run(programs + u"initdb"_s, {u"-D"_s, data(), u"-U"_s, superuser, u"--auth-local=trust"_s,
                                     u"--auth-host=scram-sha-256"_s, u"--no-locale"_s, u"-E"_s, u"UTF8"_s});
        run(programs + u"pg_ctl"_s, {u"-D"_s, data(), u"-w"_s, u"-l"_s, m_folder.filePath(u"log"_s), u"-o"_s,
                                     u"-p "_s + QString::number(port) + u" -k "_s + m_folder.path() +
                                         u" -c listen_addresses=127.0.0.1"_s,
                                     u"start"_s});
    }
    ~Cluster()
    {
        QProcess::execute(programs + u"pg_ctl"_s, {u"-D"_s, data(), u"-m"_s, u"fast"_s, u"-w"_s, u"stop"_s});
    }
    QString data() const { return m_folder.filePath(u"data"_s); }
    QString socket() const { return m_folder.path(); }

    /// Runs SQL over the socket as `user`.
    void sql(const QString &user, const QString &statement) const
    {
        run(programs + u"psql"_s, {u"-h"_s, socket(), u"-p"_s, QString::number(port), u"-U"_s, user, u"-d"_s,
                                   u"postgres"_s, u"-v"_s, u"ON_ERROR_STOP=1"_s, u"-c"_s, statement});
    }

    int port;

private:
    QTemporaryDir m_folder;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

/// Runs the paired copies and prints their figures.
int compare(int scale, int pairs)
{
    Cluster source(u"postgres"_s);
    source.sql(u"postgres"_s, u"CREATE ROLE shop LOGIN PASSWORD '"_s + password + u'\'');
    source.sql(u"postgres"_s, u"CREATE DATABASE bench OWNER shop"_s);
    run(programs + u"pgbench"_s, {u"-i"_s, u"-q"_s, u"-s"_s, QString::number(scale), u"-h"_s, source.socket(),
                                  u"-p"_s, QString::number(source.port), u"-U"_s, u"shop"_s, u"bench"_s});

    QTemporaryDir root;
    QTemporaryDir served;
    test::LoopbackPackageOrigin origin(served.path());
    test::TestSigningKey key;
    Fixture::publish(origin, Fixture::postgreSQL());
    Fixture::publishCatalogue(origin, key, {Fixture::postgreSQL().package});
    const PrebuiltServiceDownload::Configuration configuration{.origin = origin.origin(),
                                                               .publicKey = key.publicKey()};
    PackagedServiceEngines engines(root.path(), configuration, origin.sessionConfiguration());
    ServiceManager services(ServiceManager::Context{.root = DataRoot(root.path()), .engines = &engines});
    ExternalDatabaseCopyManager copies(&services, configuration);
    const ExternalDatabaseConnection connection = ExternalDatabaseConnection::make(
        QUuid::createUuid(), u"Bench"_s, ServiceKind::postgresql, u"127.0.0.1"_s, source.port, std::nullopt,
        u"shop"_s, u"bench"_s, u"Other"_s);
    QProcessEnvironment byHand = QProcessEnvironment::systemEnvironment();
    byHand.insert(u"PGPASSWORD"_s, password);

    std::printf("pgbench scale %d, %d pairs; the reference makes and starts its own cluster inside its "
                "time, as KIV's copy does\n",
                scale, pairs);
    std::printf("%-6s %10s %10s %10s %8s\n", "pair", "review s", "KIV s", "by hand s", "ratio");
    std::vector<double> ratios;
    // KIV's copy and the reference take turns at going first, so that neither is always the one
    // that finds the source's pages in the cache or the machine quieter.
    for (int pair = 1; pair <= pairs; ++pair) {
        double reviewed = 0;
        double kiv = 0;
        std::vector<std::pair<QString, double>> steps;
        const auto throughKIV = [&] {
            QElapsedTimer timer;
            timer.start();
            const ExternalDatabaseCopyReview review =
                syncWait(copies.review(connection, password, {u"bench"_s}, u"Bench copy"_s,
                                       test::freeLoopbackPort(), {}, false, false));
            reviewed = timer.nsecsElapsed() / 1e9;
            timer.restart();
            const QMetaObject::Connection following =
                QObject::connect(&copies, &ExternalDatabaseCopyManager::stateChanged, [&] {
                    // The idle state before and after the copy is no step of it.
                    if (!copies.operation().isEmpty() &&
                        (steps.empty() || steps.back().first != copies.operation())) {
                        steps.emplace_back(copies.operation(), timer.nsecsElapsed() / 1e9);
                    }
                });
            const ServiceInstance copied = syncWait(copies.copy(review, password, true));
            kiv = timer.nsecsElapsed() / 1e9;
            QObject::disconnect(following);
            syncWait(services.remove(copied, true));
        };
        // The reference's cluster is stopped when the function returns, after its time was taken.
        const auto reference = [&] {
            QElapsedTimer timer;
            timer.start();
            Cluster destination(u"kiv"_s);
            // The new cluster has none of the source's roles; the copy makes its own stand-ins,
            // the reference simply leaves ownership out.
            const QString pipeline =
                programs + u"pg_dump --format=custom --no-tablespaces -h 127.0.0.1 -p "_s +
                QString::number(source.port) + u" -U shop bench | "_s + programs +
                u"pg_restore --no-tablespaces --no-owner --create -d postgres -h "_s + destination.socket() +
                u" -p "_s + QString::number(destination.port) + u" -U kiv"_s;
            run(u"/bin/bash"_s, {u"-o"_s, u"pipefail"_s, u"-c"_s, pipeline}, byHand);
            return timer.nsecsElapsed() / 1e9;
        };
        const bool kivFirst = pair % 2 == 1;
        double hand = 0;
        if (kivFirst) {
            throughKIV();
            hand = reference();
        } else {
            hand = reference();
            throughKIV();
        }
        ratios.push_back(kiv / hand);
        std::printf("%-6d %10.1f %10.1f %10.1f %8.2f  %s first\n", pair, reviewed, kiv, hand, kiv / hand,
                    kivFirst ? "KIV" : "by hand");
        for (std::size_t index = 0; index < steps.size(); ++index) {
            const double end = index + 1 < steps.size() ? steps[index + 1].second : kiv;
            std::printf("         %6.2f s  %s\n", end - steps[index].second, qPrintable(steps[index].first));
        }
        std::fflush(stdout);
    }
    std::printf("median ratio %.2f\n", median(ratios));
    syncWait(services.stopAll());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    if (argc > 1 && QByteArray(argv[1]) == "--prepare") {
        Fixture::postgreSQL();
        return 0;
    }
    // A failure must unwind, so that the clusters' destructors stop them: an exception leaving
    // main would end the program with the servers still running and their folders left behind.
    try {
        return compare(argc > 1 ? std::atoi(argv[1]) : 70, argc > 2 ? std::atoi(argv[2]) : 3);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}

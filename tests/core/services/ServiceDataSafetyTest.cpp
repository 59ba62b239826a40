#include "core/services/instances/ServiceDataSafety.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

const QString replaced =
    u"This service’s data folder was replaced by a link or another file. KIV left it untouched."_s;
const QString linkedFiles =
    u"This service uses linked or external data files. Use the database vendor's backup tools to copy them "
    u"safely; KIV did not open or change those files."_s;
const QString unverifiable =
    u"KIV could not verify that this service’s data directory is unused. Its data was "
    u"left untouched; try again after the other database activity finishes."_s;

QString failureOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const KIVError &error) {
        return error.message();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    }
    return {};
}

QString inUse(qint64 pid)
{
    return u"Another process (PID %1) is using this service’s data directory, possibly on a different port. "
           u"KIV "
           u"left that process and its data untouched. Stop it in the app that started it, then try again."_s
               .arg(pid);
}

/// A sleeping child that holds something inside a folder for the length of a test.
class Holder
{
public:
    explicit Holder(const QString &workingFolder, const QString &input = QString())
    {
        m_process.setWorkingDirectory(workingFolder);
        if (!input.isEmpty()) {
            // Opened in the child before sleep runs, so it is held by the time start returns.
            m_process.setStandardInputFile(input);
        }
        m_process.start(u"sleep"_s, {u"300"_s});
        m_process.waitForStarted(5'000);
    }
    ~Holder()
    {
        m_process.kill();
        m_process.waitForFinished(5'000);
    }
    qint64 pid() const { return m_process.processId(); }

private:
    QProcess m_process;
};

class ServiceDataSafetyTest : public testing::Test
{
protected:
    ServiceDataSafetyTest()
    {
        QDir().mkpath(m_instance + u"/data/base"_s);
        QDir().mkpath(m_instance + u"/data2"_s);
    }
    QString requireNotInUse(ServiceDataSafety::Scan scan = ServiceDataSafety::Scan::everything) const
    {
        return failureOf(
            [this, scan] { syncWait(ServiceDataSafety::requireNotInUse(m_instance, {}, scan)); });
    }

    QTemporaryDir m_root;
    QString m_instance = m_root.path() + u"/services/A1B2C3D4-0000-4000-8000-000000000001"_s;
};

TEST_F(ServiceDataSafetyTest, AnotherProcessWorkingOrHoldingAFileInsideTheDataFolderBlocks)
{
    test::writeFile(m_instance + u"/data/base/table"_s, "rows");
    struct Case
    {
        const char *label;
        QString folder;
        QString input;
        bool blocks;
    };
    const Case cases[] = {
        {"working in the data folder", m_instance + u"/data"_s, {}, true},
        {"working below it", m_instance + u"/data/base"_s, {}, true},
        {"working in a sibling whose name only starts alike", m_instance + u"/data2"_s, {}, false},
        {"an open file inside", m_instance + u"/data2"_s, m_instance + u"/data/base/table"_s, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const Holder holder(c.folder, c.input);
        ASSERT_GT(holder.pid(), 0);
        EXPECT_EQ(requireNotInUse(), c.blocks ? inUse(holder.pid()) : QString());
    }
    EXPECT_EQ(requireNotInUse(), QString());
}

TEST_F(ServiceDataSafetyTest, ASocketListenedOnInsideTheDataFolderCannotPassForUnused)
{
    // Whoever listens there, the kernel's socket table shows the socket's path to everyone.
    const QString path = m_instance + u"/data/server.sock"_s;
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    qstrncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof address.sun_path);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    EXPECT_EQ(requireNotInUse(), QString()); // bound, not listening: nobody can connect
    ASSERT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(requireNotInUse(), unverifiable);
    ::close(listener);
    QFile::remove(path);
    EXPECT_EQ(requireNotInUse(), QString());
}

TEST_F(ServiceDataSafetyTest, TheServerMarksScanSkipsTheProcessesButNotTheMarks)
{
    // The steps of a start before its launch look only for a server's marks; the look at every
    // process right before the launch is what finds a program merely working in the folder.
    const Holder holder(m_instance + u"/data"_s);
    ASSERT_GT(holder.pid(), 0);
    EXPECT_EQ(requireNotInUse(ServiceDataSafety::Scan::serverMarks), QString());
    EXPECT_EQ(requireNotInUse(), inUse(holder.pid()));

    const QString path = m_instance + u"/data/server.sock"_s;
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    qstrncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof address.sun_path);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(requireNotInUse(ServiceDataSafety::Scan::serverMarks), unverifiable);
    ::close(listener);
    QFile::remove(path);

    QDir(m_instance + u"/data"_s).removeRecursively();
    QFile::link(m_instance + u"/data2"_s, m_instance + u"/data"_s);
    EXPECT_EQ(requireNotInUse(ServiceDataSafety::Scan::serverMarks), replaced) << "links are refused as ever";
}

TEST_F(ServiceDataSafetyTest, ALockInsideTheDataFolderIsLeftToTheLooksThatReadTheLockTable)
{
    // A lock as InnoDB keeps on its files, by a program that is no database server and works
    // elsewhere: the look before the data is read leaves it to the looks that follow.
    const QString file = m_instance + u"/data/ibdata1"_s;
    test::writeFile(file, "pages");
    const QByteArray path = QFile::encodeName(file);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::flock(::open(path.constData(), O_RDONLY | O_CLOEXEC), LOCK_EX);
        ::pause();
        ::_exit(0);
    }
    const bool locked = test::waitUntil([&] {
        QFile locks(u"/proc/locks"_s);
        return locks.open(QIODevice::ReadOnly) &&
               locks.readAll().contains(" " + QByteArray::number(holder) + " ");
    });
    struct Case
    {
        const char *label;
        ServiceDataSafety::Scan scan;
        QString outcome;
    };
    const Case cases[] = {
        {"every process", ServiceDataSafety::Scan::everything, inUse(holder)},
        {"a server's marks", ServiceDataSafety::Scan::serverMarks, inUse(holder)},
        {"before the data is read", ServiceDataSafety::Scan::serverMarksBeforeData, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_TRUE(locked);
        EXPECT_EQ(requireNotInUse(c.scan), c.outcome);
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
}

TEST_F(ServiceDataSafetyTest, DatabaseServersEndingDuringTheScanNeverMakeItUnverifiable)
{
    // Database servers start and end short-lived processes all the time (one per connection);
    // one caught between releasing its folders and becoming a zombie has nothing open any more.
    QDir().mkpath(m_instance + u"/data"_s);
    const QString server = m_root.path() + u"/postgres"_s;
    ASSERT_TRUE(QFile::link(u"/bin/true"_s, server));
    QProcess churn;
    churn.start(u"/bin/sh"_s,
                {u"-c"_s, u"while :; do for i in 1 2 3 4 5 6 7 8; do \"$0\" & done; wait; done"_s, server});
    ASSERT_TRUE(churn.waitForStarted(5'000));
    QString outcome;
    for (int scan = 0; scan < 300 && outcome.isEmpty(); ++scan) {
        outcome = requireNotInUse();
    }
    churn.kill();
    churn.waitForFinished(5'000);
    EXPECT_EQ(outcome, QString());
}

TEST_F(ServiceDataSafetyTest, AMissingDataFolderPassesAndALinkedFolderIsRefused)
{
    QDir(m_instance + u"/data"_s).removeRecursively();
    EXPECT_EQ(requireNotInUse(), QString());
    EXPECT_EQ(ServiceDataSafety::validateManagedDirectories(m_instance), std::nullopt);
    // A missing services folder or instance folder is passed over too.
    EXPECT_EQ(ServiceDataSafety::validateManagedDirectories(m_root.path() + u"/none/instance"_s),
              std::nullopt);

    ASSERT_TRUE(QFile::link(m_instance + u"/data2"_s, m_instance + u"/data"_s));
    EXPECT_EQ(requireNotInUse(), replaced);
    EXPECT_EQ(failureOf([this] { ServiceDataSafety::validateManagedDirectories(m_instance); }), replaced);

    const QString moved = m_root.path() + u"/services/elsewhere"_s;
    QFile::remove(m_instance + u"/data"_s);
    ASSERT_TRUE(QDir().rename(m_instance, moved));
    ASSERT_TRUE(QFile::link(moved, m_instance));
    EXPECT_EQ(requireNotInUse(), replaced);

    // An outside installation's folder must be a real folder as well.
    EXPECT_EQ(failureOf([this] { syncWait(ServiceDataSafety::requireExternalDataNotInUse(m_instance)); }),
              unverifiable);
    EXPECT_EQ(failureOf([&] { syncWait(ServiceDataSafety::requireExternalDataNotInUse(moved)); }), QString());
    const Holder holder(moved + u"/data2"_s);
    EXPECT_EQ(failureOf([&] { syncWait(ServiceDataSafety::requireExternalDataNotInUse(moved)); }),
              inUse(holder.pid()));
}

TEST_F(ServiceDataSafetyTest, SnapshotsHoldOnlyFoldersAndRegularFiles)
{
    const QString data = m_instance + u"/data"_s;
    QDir().mkpath(data + u"/empty"_s);
    test::writeFile(data + u"/.hidden"_s, "h");
    test::writeFile(data + u"/base/table"_s, "rows");
    EXPECT_EQ(failureOf([&] { ServiceDataSafety::validateSnapshotSource(data); }), QString());

    const QString copy = m_root.path() + u"/copy"_s;
    // The destination is removed before copying, so it has to exist.
    EXPECT_NE(failureOf([&] { ServiceDataSafety::copySnapshot(data, copy); }), QString());
    QDir().mkpath(copy + u"/stale"_s);
    EXPECT_EQ(failureOf([&] { ServiceDataSafety::copySnapshot(data, copy); }), QString());
    EXPECT_FALSE(QFile::exists(copy + u"/stale"_s));
    EXPECT_TRUE(QFile::exists(copy + u"/empty"_s));
    EXPECT_TRUE(QFile::exists(copy + u"/.hidden"_s));

    const auto special = [&](const char *label, const std::function<void(const QString &)> &make) {
        SCOPED_TRACE(label);
        const QString path = data + u"/base/special"_s;
        make(path);
        EXPECT_EQ(failureOf([&] { ServiceDataSafety::validateSnapshotSource(data); }), linkedFiles);
        QFile::remove(path);
    };
    special("link", [](const QString &path) { QFile::link(u"/etc/hostname"_s, path); });
    special("named pipe", [](const QString &path) { ::mkfifo(QFile::encodeName(path).constData(), 0600); });
    special("socket", [](const QString &path) {
        const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        qstrncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof address.sun_path);
        ::bind(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address);
        ::close(socket);
    });

    ASSERT_TRUE(QFile::link(data, m_root.path() + u"/linked"_s));
    EXPECT_EQ(failureOf([&] { ServiceDataSafety::validateSnapshotSource(m_root.path() + u"/linked"_s); }),
              u"This service's data directory is not a private regular directory."_s);
}

/// Programs of the user postgres on instance folders that nobody can read through their group, as
/// a packaged server's folder is set up to be backed up: root starts them, nobody checks them.
class ForeignUsers
{
public:
    ForeignUsers()
    {
        ::chmod(QFile::encodeName(m_root.path()).constData(), 0755);
        if (!initialise(server()) || !initialise(locked())) {
            return;
        }
        m_postgres.start(u"/usr/bin/setpriv"_s,
                         {u"--reuid=postgres"_s, u"--regid=nogroup"_s, u"--clear-groups"_s,
                          u"/usr/lib/postgresql/15/bin/postgres"_s, u"-D"_s, dataOf(server()), u"-k"_s,
                          m_root.path() + u"/sockets"_s, u"-c"_s, u"listen_addresses="_s});
        if (!m_postgres.waitForStarted(10'000) ||
            !test::waitUntil([this] { return isReady(); }, std::chrono::seconds(60))) {
            return;
        }
        // A lock like the ones InnoDB keeps on its files, by a program that is no database server.
        m_holder.start(u"/usr/bin/setpriv"_s,
                       {u"--reuid=postgres"_s, u"--regid=nogroup"_s, u"--clear-groups"_s, u"/usr/bin/flock"_s,
                        dataOf(locked()) + u"/ibdata1"_s, u"sleep"_s, u"300"_s});
        m_started = m_holder.waitForStarted(10'000) && test::waitUntil([this] {
                        QFile locks(u"/proc/locks"_s);
                        return locks.open(QIODevice::ReadOnly) &&
                               locks.readAll().contains(" " + QByteArray::number(m_holder.processId()) + " ");
                    });
    }
    ~ForeignUsers()
    {
        m_postgres.terminate();
        m_postgres.waitForFinished(30'000);
        m_holder.kill();
        m_holder.waitForFinished(5'000);
    }
    bool isStarted() const { return m_started; }
    QString server() const { return m_root.path() + u"/services/A1B2C3D4-0000-4000-8000-000000000002"_s; }
    QString locked() const { return m_root.path() + u"/services/A1B2C3D4-0000-4000-8000-000000000003"_s; }
    qint64 serverPid() const { return m_postgres.processId(); }
    qint64 holderPid() const { return m_holder.processId(); }
    static QString dataOf(const QString &instance) { return instance + u"/data"_s; }

private:
    bool initialise(const QString &instance)
    {
        QDir().mkpath(dataOf(instance));
        QDir().mkpath(m_root.path() + u"/sockets"_s);
        QProcess owning;
        owning.start(u"chown"_s, {u"postgres:nogroup"_s, dataOf(instance), m_root.path() + u"/sockets"_s});
        owning.waitForFinished(10'000);
        for (const QString &folder : {m_root.path() + u"/services"_s, instance}) {
            ::chmod(QFile::encodeName(folder).constData(), 0755);
        }
        ::chmod(QFile::encodeName(dataOf(instance)).constData(), 0750);
        if (instance != server()) {
            return true;
        }
        QProcess initdb;
        initdb.start(u"/usr/bin/setpriv"_s,
                     {u"--reuid=postgres"_s, u"--regid=nogroup"_s, u"--clear-groups"_s,
                      u"/usr/lib/postgresql/15/bin/initdb"_s, u"--allow-group-access"_s, u"--no-sync"_s,
                      u"--no-locale"_s, u"-A"_s, u"trust"_s, u"-D"_s, dataOf(instance)});
        return initdb.waitForFinished(120'000) && initdb.exitCode() == 0;
    }
    bool isReady() const
    {
        QFile record(dataOf(server()) + u"/postmaster.pid"_s);
        return record.open(QIODevice::ReadOnly) && record.readAll().contains("ready");
    }

    QTemporaryDir m_root;
    QProcess m_postgres;
    QProcess m_holder;
    bool m_started = false;
};

TEST(ServiceDataSafetyOtherUsers, AnotherUsersServerOrLockOnTheDataFolderBlocksEvenWhereItsProcessIsHidden)
{
    const auto expectInUse = [](const QString &instance, qint64 pid) {
        SCOPED_TRACE(instance.toStdString());
        EXPECT_EQ(failureOf([&] { syncWait(ServiceDataSafety::requireNotInUse(instance)); }), inUse(pid));
        // The import of an outside installation asks the same of its data folder.
        EXPECT_EQ(failureOf([&] {
                      syncWait(
                          ServiceDataSafety::requireExternalDataNotInUse(ForeignUsers::dataOf(instance)));
                  }),
                  inUse(pid));
    };
    if (test::isRoot()) {
        const ForeignUsers others;
        ASSERT_TRUE(others.isStarted());
        const test::ScopedEnvironmentVariable server(
            "KIV_TEST_FOREIGN_SERVER", others.server() + u'|' + QString::number(others.serverPid()));
        const test::ScopedEnvironmentVariable lock(
            "KIV_TEST_FOREIGN_LOCK", others.locked() + u'|' + QString::number(others.holderPid()));
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    // As nobody, neither the server's working folder nor its descriptors can be read.
    for (const char *variable : {"KIV_TEST_FOREIGN_SERVER", "KIV_TEST_FOREIGN_LOCK"}) {
        const QStringList program = qEnvironmentVariable(variable).split(u'|');
        ASSERT_EQ(program.size(), 2) << variable;
        expectInUse(program[0], program[1].toLongLong());
    }
}

} // namespace
} // namespace kiv

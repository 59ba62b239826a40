#include "support/LoopbackPorts.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QList>
#include <QStringList>

#include <gtest/gtest.h>

namespace kiv::test {

namespace {

// Below 24000 the tests write fixed numbers into registries they never serve, and probe some.
constexpr int firstPort = 24000;
// The MongoDB default, which the app's own choice of a port starts from.
constexpr int reservedPort = 27017;

/// The first port of the kernel's ephemeral range, where the claimable ports end.
int ephemeralStart()
{
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (range.open(QIODevice::ReadOnly)) {
        bool ok = false;
        const int start =
            QString::fromLatin1(range.readAll()).simplified().section(QLatin1Char(' '), 0, 0).toInt(&ok);
        if (ok && start > firstPort) {
            return start;
        }
    }
    return 32768;
}

/// Whether a socket of `type` can be bound to 127.0.0.1:`port` now. It is bound, never made to
/// listen: a child that another thread forks holds a copy of every descriptor until it runs its
/// program, and a listening copy would answer connections to the port just handed out.
bool canBind(int type, int port)
{
    const int descriptor = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        return false;
    }
    // As a server binds, so a port whose last connections are still closing counts as free.
    const int on = 1;
    ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<quint16>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(descriptor);
    return bound;
}

/// True when nothing holds `port` on 127.0.0.1 for TCP or UDP.
bool isFree(int port)
{
    return canBind(SOCK_STREAM, port) && canBind(SOCK_DGRAM, port);
}

/// The shared folder, made writable by every user (a test run again as nobody claims there too)
/// with the sticky bit, so no user can remove another's lock files.
bool prepareFolder(const QByteArray &folder)
{
    if (::mkdir(folder.constData(), 01777) == 0) {
        ::chmod(folder.constData(), 01777); // past the umask
    }
    struct stat status = {};
    if (::lstat(folder.constData(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        ADD_FAILURE() << "cannot use the port lock folder " << folder.constData() << ": "
                      << std::strerror(errno);
        return false;
    }
    return true;
}

/// An open descriptor of the block's lock file, or -1. An existing file is opened without
/// O_CREAT, which the kernel refuses for another user's file in a sticky folder.
int openLockFile(const QByteArray &path)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int existing = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (existing >= 0 || errno != ENOENT) {
            return existing;
        }
        const int created =
            ::open(path.constData(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0444);
        if (created >= 0 || errno != EEXIST) {
            return created;
        }
    }
    return -1;
}

/// The process that holds the flock on `descriptor`'s file, as /proc/locks lists it, and its
/// command line: "pid 1234, /path/to/kiv-tests-services --gtest_filter=Suite.Test". The
/// program's path names the other run's build folder. Empty when the holder is not found (it
/// may have just let go).
QByteArray lockHolder(int descriptor)
{
    struct stat status = {};
    if (::fstat(descriptor, &status) != 0) {
        return {};
    }
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly)) {
        return {};
    }
    // "1: FLOCK  ADVISORY  WRITE 1234 fe:01:5678 0 EOF"; a waiter's line has "->" after the number.
    const QByteArray inode = ':' + QByteArray::number(static_cast<qulonglong>(status.st_ino));
    for (const QByteArray &line : locks.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6 || fields.at(1) != "FLOCK" || !fields.at(5).endsWith(inode)) {
            continue;
        }
        const QByteArray pid = fields.at(4);
        QFile command(QStringLiteral("/proc/%1/cmdline").arg(QString::fromLatin1(pid)));
        QByteArray commandLine = command.open(QIODevice::ReadOnly) ? command.read(1000) : QByteArray();
        commandLine.replace('\0', ' ');
        return "pid " + pid + ", " + commandLine.trimmed();
    }
    return {};
}

/// Waits without a limit for the lock on `descriptor`, saying at once and then every minute which
/// process holds it, so a log shows what the test waited for.
void waitForMachineLock(int descriptor, const QByteArray &name)
{
    const auto report = [&](int minutes) {
        const QByteArray holder = lockHolder(descriptor);
        std::fprintf(stderr, "waiting for %s, which a test of another run holds%s%s", name.constData(),
                     holder.isEmpty() ? "" : ": ", holder.constData());
        if (minutes > 0) {
            std::fprintf(stderr, " (%d min so far)", minutes);
        }
        std::fprintf(stderr, "\n");
        std::fflush(stderr);
    };
    report(0);
    std::mutex mutex;
    std::condition_variable wake;
    bool held = false;
    std::thread reporter([&] {
        std::unique_lock guard(mutex);
        for (int minutes = 1; !wake.wait_for(guard, std::chrono::minutes(1), [&] { return held; });
             ++minutes) {
            report(minutes);
        }
    });
    while (::flock(descriptor, LOCK_EX) != 0 && errno == EINTR) {
    }
    {
        const std::lock_guard guard(mutex);
        held = true;
    }
    wake.notify_one();
    reporter.join();
}

} // namespace

LoopbackPortClaims::LoopbackPortClaims(QString folder, int first, int end)
    : m_folder(QFile::encodeName(folder))
    , m_first(first)
    , m_blockCount(std::max(0, (end - first) / loopbackPortBlockSize))
{
    // Processes start at different blocks, so few try the same locks at once and a block freed
    // a moment ago is not the first one taken again.
    if (m_blockCount > 0) {
        std::mt19937 random(std::random_device{}());
        m_cursor = std::uniform_int_distribution<int>(0, m_blockCount - 1)(random);
    }
}

LoopbackPortClaims::~LoopbackPortClaims()
{
    for (const int descriptor : m_descriptors) {
        ::close(descriptor);
    }
}

quint16 LoopbackPortClaims::take(int count)
{
    const std::lock_guard guard(m_mutex);
    if (count < 1 || count > loopbackPortBlockSize) {
        ADD_FAILURE() << "cannot hand out " << count << " consecutive loopback ports";
        return 0;
    }
    for (int claimed = 0; claimed <= m_blockCount; ++claimed) {
        if (m_next >= 0) {
            if (const int port = runInBlock(count); port > 0) {
                return static_cast<quint16>(port);
            }
        }
        if (!claimBlock()) {
            break;
        }
    }
    ADD_FAILURE() << "no " << count << " free loopback ports left to claim in " << m_folder.constData();
    return 0;
}

int LoopbackPortClaims::runInBlock(int count)
{
    const int blockEnd = m_block + loopbackPortBlockSize;
    while (m_next + count <= blockEnd) {
        int length = 0;
        while (length < count && isFree(m_next + length)) {
            ++length;
        }
        const int first = m_next;
        m_next += length == count ? count : length + 1;
        if (length == count) {
            return first;
        }
    }
    return 0;
}

bool LoopbackPortClaims::claimBlock()
{
    if (!m_folderReady) {
        m_folderReady = prepareFolder(m_folder);
        if (!m_folderReady) {
            return false;
        }
    }
    for (int tried = 0; tried < m_blockCount; ++tried) {
        const int block = m_first + ((m_cursor + tried) % m_blockCount) * loopbackPortBlockSize;
        if (reservedPort >= block && reservedPort < block + loopbackPortBlockSize) {
            continue;
        }
        const int descriptor = openLockFile(m_folder + "/ports-" + QByteArray::number(block) + ".lock");
        if (descriptor < 0) {
            continue;
        }
        if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
            ::close(descriptor);
            continue;
        }
        m_descriptors.push_back(descriptor);
        m_cursor = (m_cursor + tried + 1) % m_blockCount;
        m_block = block;
        m_next = block;
        return true;
    }
    return false;
}

QString loopbackPortLockFolder()
{
    const QString configured = qEnvironmentVariable("KIV_TEST_PORT_LOCKS");
    return configured.isEmpty() ? QStringLiteral("/tmp/kiv-test-ports") : configured;
}

void holdMachineLocks()
{
    QStringList names =
        qEnvironmentVariable("KIV_TEST_MACHINE_LOCKS").split(QLatin1Char(','), Qt::SkipEmptyParts);
    qunsetenv("KIV_TEST_MACHINE_LOCKS");
    if (names.isEmpty()) {
        return;
    }
    // Always in the same order, so two runs each holding one of them never wait for each other.
    names.sort();
    const QByteArray folder = QFile::encodeName(loopbackPortLockFolder());
    const bool folderReady = prepareFolder(folder);
    for (const QString &name : folderReady ? names : QStringList()) {
        const QByteArray path = folder + "/machine-" + QFile::encodeName(name) + ".lock";
        const int descriptor = openLockFile(path);
        if (descriptor < 0) {
            std::fprintf(stderr, "cannot open the machine lock %s: %s\n", path.constData(),
                         std::strerror(errno));
            continue;
        }
        if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
            waitForMachineLock(descriptor, name.toLocal8Bit());
        }
        // The descriptor stays open: the lock is the process's until it ends.
    }
    // CTest restarts the test's clock at this line (kiv_lock_tests).
    std::fprintf(stderr, "holding the machine locks %s: the test's time limit starts now\n",
                 qPrintable(names.join(QStringLiteral(", "))));
    std::fflush(stderr);
}

quint16 freeLoopbackPorts(int count)
{
    // Never destroyed: the locks are the process's until it ends, after every test's servers.
    static auto *const claims = new LoopbackPortClaims(loopbackPortLockFolder(), firstPort, ephemeralStart());
    return claims->take(count);
}

quint16 freeLoopbackPort()
{
    return freeLoopbackPorts(1);
}

} // namespace kiv::test

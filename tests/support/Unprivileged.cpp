#include "support/Unprivileged.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "package-kit/FixturePlaces.h"

namespace kiv::test {

namespace {

// Test programs and packages are large; a hard link costs nothing where the temporary folder
// shares the build's file system, and many of these reruns may be under way at once.
bool linkOrCopy(const QString &from, const QString &to)
{
    if (::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0) {
        return true;
    }
    return QFile::copy(from, to);
}

bool giveTo(const QString &path, const passwd &user, mode_t mode)
{
    const QByteArray name = QFile::encodeName(path);
    return ::chown(name.constData(), user.pw_uid, user.pw_gid) == 0 && ::chmod(name.constData(), mode) == 0;
}

/// Copies the folder `from` to `to`: folders made anew and given to `user`, so the rerun can add
/// to them (caches of built fixtures); files linked or copied; symbolic links kept as they are.
/// What `to` already holds (copied for an earlier request, or made by the rerun) is kept.
bool copyTree(const QString &from, const QString &to, const passwd &user)
{
    if (!QDir().mkpath(to) || !giveTo(to, user, 0700)) {
        ADD_FAILURE() << "cannot make " << to.toStdString();
        return false;
    }
    QDirIterator entries(from, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (entries.hasNext()) {
        const QFileInfo entry(entries.next());
        const QString target = to + QLatin1Char('/') + entry.fileName();
        const QFileInfo existing(target);
        if (existing.exists() || existing.isSymLink()) {
            if (existing.isDir() && !existing.isSymLink() && entry.isDir() && !entry.isSymLink() &&
                !copyTree(entry.filePath(), target, user)) {
                return false;
            }
            continue;
        }
        if (entry.isDir() && !entry.isSymLink()) {
            if (entry.fileName() == QLatin1String("CMakeFiles")) {
                continue; // the build system's own files, never a fixture
            }
            if (!copyTree(entry.filePath(), target, user)) {
                return false;
            }
            continue;
        }
        const bool placed = entry.isSymLink() ? QFile::link(entry.symLinkTarget(), target)
                                              : linkOrCopy(entry.filePath(), target);
        if (!placed) {
            ADD_FAILURE() << "cannot place " << entry.filePath().toStdString() << " at "
                          << target.toStdString();
            return false;
        }
    }
    return true;
}

/// Makes each missing folder from `root` (which exists) down to `folder`, given to `user`.
bool makeFoldersFor(const QString &root, const QString &folder, const passwd &user)
{
    QString made = root;
    for (const QString &name : folder.mid(root.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        made += QLatin1Char('/') + name;
        if (QFileInfo(made).isDir()) {
            continue;
        }
        if (!QDir().mkdir(made) || !giveTo(made, user, 0700)) {
            ADD_FAILURE() << "cannot make " << made.toStdString();
            return false;
        }
    }
    return true;
}

/// Serves the rerun's requests for places of the copied folders: each is copied into the
/// rerun's folder when it is first asked for, so the rerun holds only what its test uses and
/// never a copy of what another test is building meanwhile elsewhere in those folders.
class FixtureCopier
{
public:
    struct Tree
    {
        QString origin; // a folder of FixturePlaces::copiedFolders()
        QString copy;   // its copy for the rerun
    };

    FixtureCopier(std::vector<Tree> trees, const passwd &user, int socket)
        : m_trees(std::move(trees))
        , m_user(user)
        , m_socket(socket)
    {}

    /// Answers requests, one connection each, until the listening socket is shut down.
    void serve()
    {
        for (;;) {
            const int connection = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                return;
            }
            answer(connection);
            ::close(connection);
        }
    }

private:
    void answer(int connection)
    {
        // A requester that dies mid-line must not hold up the others for long.
        const timeval limit{.tv_sec = 30, .tv_usec = 0};
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        QByteArray line;
        char buffer[4096];
        while (!line.endsWith('\n')) {
            const ssize_t count = ::read(connection, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                return;
            }
            line.append(buffer, count);
        }
        line.chop(1);
        place(QFile::decodeName(line));
        const char done = 1;
        ::send(connection, &done, 1, MSG_NOSIGNAL);
    }

    void place(const QString &path)
    {
        if (path != QDir::cleanPath(path)) {
            return; // a path that climbs out with ".." is nothing of a fixture folder's
        }
        for (const QString &done : m_copied) {
            if (path == done || path.startsWith(done + QLatin1Char('/'))) {
                return;
            }
        }
        for (const Tree &tree : m_trees) {
            if (path != tree.origin && !path.startsWith(tree.origin + QLatin1Char('/'))) {
                continue;
            }
            const QString target = tree.copy + path.mid(tree.origin.size());
            if (copy(QFileInfo(path), target, tree.copy)) {
                m_copied.insert(path);
            }
            return;
        }
    }

    bool copy(const QFileInfo &from, const QString &target, const QString &copyRoot)
    {
        // The folders above are made even for a place that does not exist yet, so the rerun can
        // build a missing cached fixture there itself.
        if (!makeFoldersFor(copyRoot, QFileInfo(target).path(), m_user)) {
            return false;
        }
        if (from.isDir() && !from.isSymLink()) {
            return copyTree(from.filePath(), target, m_user);
        }
        const QFileInfo existing(target);
        if (existing.exists() || existing.isSymLink()) {
            return true;
        }
        if (from.isSymLink()) {
            return QFile::link(from.symLinkTarget(), target);
        }
        if (!from.exists()) {
            return false; // the rerun may build it, and asks again next time
        }
        if (!linkOrCopy(from.filePath(), target)) {
            ADD_FAILURE() << "cannot place " << from.filePath().toStdString() << " at "
                          << target.toStdString();
            return false;
        }
        return true;
    }

    std::vector<Tree> m_trees;
    passwd m_user;
    int m_socket = -1;
    std::set<QString> m_copied;
};

} // namespace

bool isRoot()
{
    return geteuid() == 0;
}

/// Set for a rerun only: the folder of the test program's copy and the programs placed beside it.
constexpr const char *programFolderVariable = "KIV_TEST_RERUN_PROGRAMS";

QString runnable(const QString &program)
{
    const QString folder = qEnvironmentVariable(programFolderVariable);
    const QString placed = folder + QLatin1Char('/') + QFileInfo(program).fileName();
    return !folder.isEmpty() && QFileInfo::exists(placed) ? placed : program;
}

int rerunCurrentTestAsNobody(const QStringList &programs)
{
    const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
    const passwd *found = ::getpwnam("nobody");
    if (!found) {
        ADD_FAILURE() << "this machine has no user nobody";
        return -1;
    }
    const passwd nobody = *found;
    // Private to nobody: made by root, handed over, and removed again by root.
    QTemporaryDir folder;
    if (!folder.isValid() || !giveTo(folder.path(), nobody, 0700)) {
        ADD_FAILURE() << "cannot make a temporary folder for nobody: " << folder.errorString().toStdString();
        return -1;
    }
    // Laid out as an installation: the program in bin/, the modules it opens on first use beside
    // it in lib/kiv (a program outside the build tree never opens the build's own).
    for (const QString &made :
         {folder.filePath(QStringLiteral("bin")), folder.filePath(QStringLiteral("lib"))}) {
        if (!QDir().mkdir(made) || !giveTo(made, nobody, 0700)) {
            ADD_FAILURE() << "cannot make " << made.toStdString();
            return -1;
        }
    }
    const QString program = folder.filePath(QStringLiteral("bin/tests"));
    if (!linkOrCopy(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")), program)) {
        ADD_FAILURE() << "cannot place the test program at " << program.toStdString();
        return -1;
    }
    // Every long-running program runs under the keeper, found beside the program that starts it.
    QStringList placing = programs;
    placing << QStringLiteral(KIV_TEST_PROCESS_KEEPER);
    for (const QString &started : placing) {
        const QString placed = folder.filePath(QStringLiteral("bin/") + QFileInfo(started).fileName());
        if (!linkOrCopy(started, placed)) {
            ADD_FAILURE() << "cannot place " << started.toStdString() << " at " << placed.toStdString();
            return -1;
        }
    }
    if (!copyTree(QStringLiteral(KIV_TEST_MODULE_FOLDER), folder.filePath(QStringLiteral("lib/kiv")),
                  nobody)) {
        return -1;
    }
    const QString work = folder.filePath(QStringLiteral("fixture-work"));
    QStringList made{work};
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Each copied folder's copy is named by its variable, so two never share one.
    std::vector<FixtureCopier::Tree> trees;
    for (const FixturePlaces::CopiedFolder &copied : FixturePlaces::copiedFolders()) {
        const QString variable = QString::fromLatin1(copied.copyVariable);
        trees.push_back({copied.origin, folder.filePath(variable.toLower())});
        made.append(trees.back().copy);
        environment.insert(variable, trees.back().copy);
    }
    for (const QString &path : made) {
        if (!QDir().mkdir(path) || !giveTo(path, nobody, 0700)) {
            ADD_FAILURE() << "cannot make " << path.toStdString();
            return -1;
        }
    }
    // A socket in nobody's folder rather than an inherited descriptor: every process of the
    // rerun, the test's own children too, may ask on a connection of its own.
    const QString requestPath = folder.filePath(QStringLiteral("fixture-requests"));
    const int served = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encodedPath = QFile::encodeName(requestPath);
    if (served < 0 || static_cast<std::size_t>(encodedPath.size()) >= sizeof address.sun_path) {
        ADD_FAILURE() << "cannot make the socket of fixture requests at " << requestPath.toStdString();
        if (served >= 0) {
            ::close(served);
        }
        return -1;
    }
    std::memcpy(address.sun_path, encodedPath.constData(), static_cast<std::size_t>(encodedPath.size()));
    if (::bind(served, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        !giveTo(requestPath, nobody, 0600) || ::listen(served, 16) != 0) {
        ADD_FAILURE() << "cannot make the socket of fixture requests at " << requestPath.toStdString();
        ::close(served);
        return -1;
    }
    FixtureCopier copier(trees, nobody, served);
    std::thread serving([&copier] { copier.serve(); });
    // Root's runtime folder is closed to nobody; a test main that needs one makes its own.
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    environment.insert(QString::fromLatin1(FixturePlaces::buildRootVariable), FixturePlaces::buildRoot());
    environment.insert(QString::fromLatin1(FixturePlaces::sourceRootVariable), FixturePlaces::sourceRoot());
    environment.insert(QString::fromLatin1(FixturePlaces::workCopyVariable), work);
    environment.insert(QString::fromLatin1(FixturePlaces::copyRequestVariable), requestPath);
    environment.insert(QString::fromLatin1(programFolderVariable), folder.filePath(QStringLiteral("bin")));
    QProcess rerun;
    rerun.setProcessEnvironment(environment);
    rerun.setWorkingDirectory(folder.path()); // not the caller's, which nobody may not enter
    rerun.setProcessChannelMode(QProcess::MergedChannels);
    rerun.start(QStringLiteral("/usr/bin/setpriv"),
                {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                 QStringLiteral("--clear-groups"), QStringLiteral("--"), program,
                 QStringLiteral("--gtest_filter=%1.%2")
                     .arg(QString::fromUtf8(test->test_suite_name()), QString::fromUtf8(test->name()))});
    // The rerun repeats the whole test (some build a module or start servers): on a loaded
    // machine it needs as long as the first run did, so its limit stays just inside the suite's
    // own limit of a test.
    const bool finished = rerun.waitForFinished(240'000);
    if (!finished) {
        rerun.kill();
        rerun.waitForFinished();
    }
    // Shutting the listening socket down ends the serving, whatever the rerun left behind.
    ::shutdown(served, SHUT_RDWR);
    serving.join();
    ::close(served);
    if (!finished) {
        ADD_FAILURE() << "the unprivileged run did not finish";
        return -1;
    }
    const QByteArray output = rerun.readAll();
    std::fwrite(output.constData(), 1, static_cast<std::size_t>(output.size()), stdout);
    return rerun.exitStatus() == QProcess::NormalExit ? rerun.exitCode() : -1;
}

} // namespace kiv::test

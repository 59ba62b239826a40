#include "core/serving/SiteServerAccount.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include <QFile>

#include "core/foundation/AccountPassage.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/ProjectAccount.h"
#include "core/foundation/SystemError.h"

namespace kiv::SiteServerAccount {

namespace {

constexpr std::size_t testStackSize = 64 * 1024;

/// What the test process needs: plain pointers prepared beforehand, since it shares our memory
/// and may neither allocate nor take a lock.
struct ReadTest
{
    const char *folder = nullptr;
    const SiteChildProcess::Account *account = nullptr;
    /// 0 once the account may read and enter the folder.
    std::atomic<int> outcome = -1;
};

/// Runs in the new process on its own stack, with every signal blocked, until it ends.
int testAsAccount(void *argument)
{
    auto *test = static_cast<ReadTest *>(argument);
    const SiteChildProcess::Account &account = *test->account;
    // The kernel's calls, not the C library's: its wrappers would change every thread of the
    // app, whose memory this process shares.
    if (syscall(SYS_setgroups, account.groups.size(), account.groups.data()) != 0 ||
        syscall(SYS_setresgid, account.gid, account.gid, account.gid) != 0 ||
        syscall(SYS_setresuid, account.uid, account.uid, account.uid) != 0) {
        _exit(1);
    }
    if (syscall(SYS_faccessat, AT_FDCWD, test->folder, R_OK | X_OK) == 0) {
        test->outcome.store(0);
    }
    _exit(0);
}

/// Whether `account` may read and enter `folder`, asked of the kernel by a process that runs as
/// the account for that one question. Cloned as a launch is (SiteChildProcess), it shares our
/// memory and runs no program, so the question costs no start of one.
bool mayRead(const SiteChildProcess::Account &account, const QByteArray &folder)
{
    ReadTest test;
    test.folder = folder.constData();
    test.account = &account;
    void *stack =
        mmap(nullptr, testStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        throwSystemError(errno, QFile::decodeName(folder));
    }
    // No handler of ours may run in the new process while it shares our memory.
    sigset_t all;
    sigfillset(&all);
    sigset_t previous;
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = clone(testAsAccount, static_cast<char *>(stack) + testStackSize,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &test);
    const int cloneError = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    munmap(stack, testStackSize);
    if (pid < 0) {
        throwSystemError(cloneError, QFile::decodeName(folder));
    }
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return test.outcome.load() == 0;
}

} // namespace

std::optional<Account> forProject(const QString &projectFolder)
{
    const std::optional<ProjectAccount::Account> account = ProjectAccount::forProject(projectFolder);
    if (!account) {
        return std::nullopt;
    }
    return Account{.name = account->name,
                   .identity = {.uid = account->uid, .gid = account->gid, .groups = account->groups}};
}

void requireReadable(const Account &account, const QString &folder)
{
    if (!mayRead(account.identity, QFile::encodeName(folder))) {
        throw KIVError(
            QStringLiteral("The account %1, which runs this PHP site instead of root, cannot read %2. "
                           "Let it read that folder, or give the project folder to the account "
                           "that should run it.")
                .arg(account.name, folder));
    }
}

QString poolSettings(const Account &account)
{
    const QString user = QString::number(account.identity.uid);
    const QString group = QString::number(account.identity.gid);
    return QStringLiteral("user = %1\ngroup = %2\nlisten.owner = %1\nlisten.group = %2").arg(user, group);
}

AccountPassage::Grantee grantee(const Account &account)
{
    return {.name = account.name, .uid = account.identity.uid};
}

void shareStart(const QString &workspace, const QStringList &folders, const QStringList &files,
                const Account &account)
{
    const AccountPassage::Grantee passing = grantee(account);
    AccountPassage::allowEntering(workspace, passing);
    for (const QString &folder : folders) {
        AccountPassage::allowEntering(folder, passing);
    }
    for (const QString &file : files) {
        AccountPassage::allowReading(file, passing);
    }
}

QString ownFolder(const QString &path, const Account &account)
{
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0 && errno != EEXIST) {
        throwSystemError(errno, path);
    }
    const QByteArray encoded = QFile::encodeName(path);
    struct stat status = {};
    // Without following a link: this is KIV's own new folder, and a link is never one.
    if (::lchown(encoded.constData(), account.identity.uid, account.identity.gid) != 0 ||
        ::lstat(encoded.constData(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        ::chmod(encoded.constData(), 0700) != 0) {
        throwSystemError(errno == 0 ? ENOTDIR : errno, path);
    }
    return path;
}

} // namespace kiv::SiteServerAccount

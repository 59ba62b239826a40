#include "core/serving/SiteServerAccount.h"

#include <fcntl.h>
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
    if (!SiteChildProcess::becomeAccount(account)) {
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
    const pid_t pid =
        SiteChildProcess::cloneSharingMemory(testAsAccount, &test, testStackSize, QFile::decodeName(folder));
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

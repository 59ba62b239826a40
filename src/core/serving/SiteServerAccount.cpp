#include "core/serving/SiteServerAccount.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <QFile>

#include "core/foundation/AccountPassage.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/ProjectAccount.h"
#include "core/foundation/SystemError.h"

namespace kiv::SiteServerAccount {

namespace {

constexpr double checkTimeout = 15;

QString groupList(const std::vector<gid_t> &groups)
{
    QStringList numbers;
    for (const gid_t group : groups) {
        numbers.append(QString::number(group));
    }
    return numbers.join(QLatin1Char(','));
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

QCoro::Task<> requireReadable(Account account, QString folder, CancellationToken cancel)
{
    ProcessRunner::Request request;
    request.executable = QStringLiteral("/usr/bin/setpriv");
    request.arguments = {QStringLiteral("--reuid=%1").arg(account.identity.uid),
                         QStringLiteral("--regid=%1").arg(account.identity.gid),
                         QStringLiteral("--groups=%1").arg(groupList(account.identity.groups)),
                         QStringLiteral("--"),
                         QStringLiteral("/usr/bin/test"),
                         QStringLiteral("-r"),
                         folder,
                         QStringLiteral("-a"),
                         QStringLiteral("-x"),
                         folder};
    request.timeout = checkTimeout;
    request.outputLimit = ProcessRunner::smallestOutputLimit;
    const ProcessResult result = co_await ProcessRunner::run(std::move(request), std::move(cancel));
    if (result.exitCode != 0 || result.signal != 0) {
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

#include "package-kit/FixturePlaces.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <QFile>

namespace kiv::test {

namespace {

QString variable(const char *name, const char *fallback = "")
{
    const char *value = std::getenv(name);
    return QString::fromLocal8Bit(value && *value ? value : fallback);
}

/// `path` inside the copy of `folder`, or nothing when it lies elsewhere or this run has no copy.
QString copied(const QString &path, const FixturePlaces::CopiedFolder &folder)
{
    const QString copy = variable(folder.copyVariable);
    if (copy.isEmpty() || !(path == folder.origin || path.startsWith(folder.origin + QLatin1Char('/')))) {
        return {};
    }
    return copy + path.mid(folder.origin.size());
}

/// Asks the run that started this one to copy `path`, and waits until it has. Without a request
/// socket (a copy made by hand) the copy is taken as it is.
void requestCopy(const QString &path)
{
    const QByteArray socketPath = QFile::encodeName(variable(FixturePlaces::copyRequestVariable));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.isEmpty() || static_cast<std::size_t>(socketPath.size()) >= sizeof address.sun_path) {
        return;
    }
    std::memcpy(address.sun_path, socketPath.constData(), static_cast<std::size_t>(socketPath.size()));
    const int connection = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection < 0) {
        return;
    }
    // A failure anywhere leaves the place uncopied: the test then finds it missing.
    if (::connect(connection, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
        const QByteArray line = QFile::encodeName(path) + '\n';
        qsizetype sent = 0;
        while (sent < line.size()) {
            const ssize_t written = ::send(connection, line.constData() + sent,
                                           static_cast<std::size_t>(line.size() - sent), MSG_NOSIGNAL);
            if (written <= 0) {
                break;
            }
            sent += written;
        }
        char answer = 0;
        while (sent == line.size() && ::read(connection, &answer, 1) < 0 && errno == EINTR) {
        }
    }
    ::close(connection);
}

} // namespace

QString FixturePlaces::buildRoot()
{
    return variable(buildRootVariable, KIV_TEST_BUILD_DIR);
}

QString FixturePlaces::sourceRoot()
{
    return variable(sourceRootVariable, KIV_TEST_SOURCE_DIR);
}

QString FixturePlaces::workFolder()
{
    const QString copy = variable(workCopyVariable);
    return copy.isEmpty() ? buildRoot() + QStringLiteral("/tests/fixture-work") : copy;
}

std::vector<FixturePlaces::CopiedFolder> FixturePlaces::copiedFolders()
{
    const auto inside = [](const QString &root, const char *relative) {
        return root + QLatin1Char('/') + QLatin1String(relative);
    };
    return {
        {inside(buildRoot(), fixtureFolder), buildCopyVariable},
        {inside(sourceRoot(), fixtureFolder), sourceCopyVariable},
        {inside(sourceRoot(), composerPackagesFolder), composerPackagesCopyVariable},
    };
}

QString reachable(const QString &path)
{
    for (const FixturePlaces::CopiedFolder &folder : FixturePlaces::copiedFolders()) {
        const QString found = copied(path, folder);
        if (!found.isEmpty()) {
            requestCopy(path);
            return found;
        }
    }
    return path;
}

QString composerPackages()
{
    return reachable(FixturePlaces::sourceRoot() + QLatin1Char('/') +
                     QLatin1String(FixturePlaces::composerPackagesFolder));
}

} // namespace kiv::test

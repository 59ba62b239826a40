#include "support/FixturePlaces.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <QFile>

namespace kiv::test {

namespace {

QString variable(const char *name, const char *fallback = "")
{
    const char *value = std::getenv(name);
    return QString::fromLocal8Bit(value && *value ? value : fallback);
}

/// `path` inside the copy of `root`'s fixture folder, or nothing when it lies elsewhere or this
/// run has no copy.
QString copied(const QString &path, const QString &root, const char *copyVariable)
{
    const QString copy = variable(copyVariable);
    const QString origin = root + QLatin1Char('/') + QLatin1String(FixturePlaces::fixtureFolder);
    if (copy.isEmpty() || !(path == origin || path.startsWith(origin + QLatin1Char('/')))) {
        return {};
    }
    return copy + path.mid(origin.size());
}

/// Asks the run that started this one to copy `path`, and waits until it has. Without a request
/// socket (a copy made by hand) the copy is taken as it is.
void requestCopy(const QString &path)
{
    static std::mutex requests; // test code may reach for fixtures from several threads
    const QString socket = variable(FixturePlaces::copyRequestVariable);
    bool isNumber = false;
    const int descriptor = socket.toInt(&isNumber);
    if (!isNumber) {
        return;
    }
    const std::lock_guard<std::mutex> lock(requests);
    const QByteArray line = QFile::encodeName(path) + '\n';
    for (qsizetype sent = 0; sent < line.size();) {
        const ssize_t written = ::send(descriptor, line.constData() + sent,
                                       static_cast<size_t>(line.size() - sent), MSG_NOSIGNAL);
        if (written <= 0) {
            return; // the starting run is gone; the test then finds the place missing
        }
        sent += written;
    }
    char answer = 0;
    while (::read(descriptor, &answer, 1) < 0 && errno == EINTR) {
    }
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

QString reachable(const QString &path)
{
    const std::pair<QString, const char *> trees[] = {
        {FixturePlaces::buildRoot(), FixturePlaces::buildCopyVariable},
        {FixturePlaces::sourceRoot(), FixturePlaces::sourceCopyVariable},
    };
    for (const auto &[root, copyVariable] : trees) {
        const QString found = copied(path, root, copyVariable);
        if (!found.isEmpty()) {
            requestCopy(path);
            return found;
        }
    }
    return path;
}

} // namespace kiv::test

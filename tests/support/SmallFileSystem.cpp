#include "support/SmallFileSystem.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QFile>
#include <QTemporaryDir>

namespace kiv::test {

namespace {

void writeAll(int descriptor, const QByteArray &bytes)
{
    for (qsizetype written = 0; written < bytes.size();) {
        const ssize_t count =
            ::write(descriptor, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
        if (count < 0 && errno != EINTR) {
            return;
        }
        written += count > 0 ? count : 0;
    }
}

/// The child's side: exits 0 with the findings, 1 with the reason nothing could run. `mountOn`
/// mounts on the folder and answers the reason it could not, or nothing.
[[noreturn]] void runChild(int report, const QByteArray &folder,
                           const std::function<QByteArray(const QByteArray &folder)> &mountOn,
                           const std::function<QByteArray(const QString &folder)> &check)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        writeAll(report, "no mount namespace of its own: " + QByteArray(std::strerror(errno)));
        _exit(1);
    }
    if (const QByteArray failure = mountOn(folder); !failure.isEmpty()) {
        writeAll(report, failure + ": " + QByteArray(std::strerror(errno)));
        _exit(1);
    }
    writeAll(report, check(QFile::decodeName(folder)));
    _exit(0);
}

std::optional<QByteArray>
inOwnMountNamespace(const std::function<QByteArray(const QByteArray &folder)> &mountOn,
                    const std::function<QByteArray(const QString &folder)> &check, QString &why)
{
    const QTemporaryDir mountPoint;
    const QByteArray folder = QFile::encodeName(mountPoint.path());
    int pipe[2] = {-1, -1};
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        why = QStringLiteral("no pipe to the child");
        return std::nullopt;
    }
    const pid_t child = fork();
    if (child == 0) {
        ::close(pipe[0]);
        runChild(pipe[1], folder, mountOn, check);
    }
    ::close(pipe[1]);
    QByteArray report;
    char buffer[4096];
    for (ssize_t count; (count = ::read(pipe[0], buffer, sizeof buffer)) != 0;) {
        if (count > 0) {
            report.append(buffer, count);
        } else if (errno != EINTR) {
            break;
        }
    }
    ::close(pipe[0]);
    int status = 0;
    if (child < 0) {
        why = QStringLiteral("no child process: ") + QString::fromLocal8Bit(std::strerror(errno));
        return std::nullopt;
    }
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return "the check ended abnormally after: " + report; // a fault of the check, never a skip
    }
    if (WEXITSTATUS(status) != 0) {
        why = QString::fromUtf8(report);
        return std::nullopt;
    }
    return report;
}

} // namespace

std::optional<QByteArray>
onSmallFileSystem(int kilobytes, const std::function<QByteArray(const QString &folder)> &check, QString &why)
{
    const auto mountOn = [kilobytes](const QByteArray &folder) -> QByteArray {
        const QByteArray options = "size=" + QByteArray::number(kilobytes) + "k,mode=0700";
        return mount("tmpfs", folder.constData(), "tmpfs", 0, options.constData()) == 0
                   ? QByteArray()
                   : QByteArray("no tmpfs could be mounted");
    };
    return inOwnMountNamespace(mountOn, check, why);
}

std::optional<QByteArray> onBindMount(const QString &source,
                                      const std::function<QByteArray(const QString &folder)> &check,
                                      QString &why)
{
    const QByteArray encoded = QFile::encodeName(source);
    const auto mountOn = [encoded](const QByteArray &folder) -> QByteArray {
        return mount(encoded.constData(), folder.constData(), nullptr, MS_BIND, nullptr) == 0
                   ? QByteArray()
                   : QByteArray("no bind mount could be made");
    };
    return inOwnMountNamespace(mountOn, check, why);
}

} // namespace kiv::test

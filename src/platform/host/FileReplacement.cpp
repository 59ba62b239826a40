#include "platform/host/FileReplacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <QFile>
#include <QRandomGenerator>

namespace kiv::FileReplacement {

namespace {

constexpr int temporaryNameAttempts = 8;

[[noreturn]] void refuseReplacement(const QString &verb, const QString &path, int error)
{
    throw std::runtime_error(QStringLiteral("KIV could not %1 %2: %3.")
                                 .arg(verb, path, QString::fromLocal8Bit(std::strerror(error)))
                                 .toStdString());
}

bool writeEverything(int descriptor, const QByteArray &bytes)
{
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t step =
            ::write(descriptor, bytes.constData() + written, std::size_t(bytes.size() - written));
        if (step < 0 && errno == EINTR) {
            continue;
        }
        if (step <= 0) {
            return false;
        }
        written += step;
    }
    return true;
}

} // namespace

void replace(const QString &folder, const QString &name, const QByteArray &bytes, mode_t mode)
{
    const QString path = folder + QLatin1Char('/') + name;
    const int folderDescriptor =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folderDescriptor < 0) {
        refuseReplacement(QStringLiteral("open"), folder, errno);
    }
    QByteArray temporary;
    int file = -1;
    for (int attempt = 0; attempt < temporaryNameAttempts && file < 0; ++attempt) {
        temporary = QFile::encodeName(QLatin1Char('.') + name) + '.' +
                    QByteArray::number(QRandomGenerator::system()->generate64(), 36);
        file = ::openat(folderDescriptor, temporary.constData(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (file < 0 && errno != EEXIST) {
            break;
        }
    }
    const auto fail = [&](int error) {
        if (file >= 0) {
            ::close(file);
            ::unlinkat(folderDescriptor, temporary.constData(), 0);
        }
        ::close(folderDescriptor);
        refuseReplacement(QStringLiteral("write"), path, error);
    };
    if (file < 0) {
        fail(errno);
    }
    if (!writeEverything(file, bytes) || ::fchmod(file, mode) != 0 || ::fsync(file) != 0) {
        fail(errno);
    }
    const int closed = ::close(file);
    file = -1;
    if (closed != 0) {
        const int error = errno;
        ::unlinkat(folderDescriptor, temporary.constData(), 0);
        fail(error);
    }
    if (::renameat(folderDescriptor, temporary.constData(), folderDescriptor,
                   QFile::encodeName(name).constData()) != 0) {
        const int error = errno;
        ::unlinkat(folderDescriptor, temporary.constData(), 0);
        fail(error);
    }
    ::close(folderDescriptor);
}

} // namespace kiv::FileReplacement

#include "core/services/processes/ServiceLogWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

#include "core/foundation/FileDescriptor.h"

namespace kiv {

namespace {
constexpr qint64 largestTail = 100'000;
}

ServiceLogWriter::ServiceLogWriter(QString path)
    : m_path(std::move(path))
{}

void ServiceLogWriter::append(const QByteArray &chunk)
{
    if (chunk.isEmpty()) {
        return;
    }
    const std::lock_guard<std::mutex> guard(m_lock);
    // Never through a link: the log lies in the instance folder, but a replaced file must not
    // redirect a server's output somewhere else.
    const FileDescriptor file(
        ::open(QFile::encodeName(m_path).constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.isOpen()) {
        return;
    }
    const off_t size = ::lseek(file.get(), 0, SEEK_END);
    if (size < 0) {
        return;
    }
    if (size > restartSize && (::ftruncate(file.get(), 0) != 0 || ::lseek(file.get(), 0, SEEK_SET) != 0)) {
        return;
    }
    const QByteArray kept = chunk.size() > largestChunk ? chunk.right(largestChunk) : chunk;
    try {
        file.writeAll(kept, m_path);
    } catch (const std::exception &) {
        // Dropped: the server keeps running without this part of its log.
    }
}

QString ServiceLogWriter::tail(const QString &path)
{
    const FileDescriptor file(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.isOpen()) {
        return QStringLiteral("No log output yet.");
    }
    off_t length = ::lseek(file.get(), 0, SEEK_END);
    if (length < 0) {
        length = 0;
    }
    ::lseek(file.get(), length >= largestTail ? length - largestTail : 0, SEEK_SET);
    QByteArray bytes;
    try {
        bytes = file.readUpTo(largestTail, path, std::min<qint64>(length, largestTail));
    } catch (const std::exception &) {
        bytes.clear();
    }
    return QString::fromUtf8(bytes);
}

} // namespace kiv

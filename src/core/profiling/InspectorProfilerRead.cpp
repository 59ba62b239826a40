#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/FolderRemoval.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/SystemError.h"
#include "core/profiling/InspectorProfiler.h"

namespace kiv::InspectorProfiler {

namespace {

constexpr qsizetype completenessWindow = 8'192;

/// Removes the private folder of one decompression however the read ends.
class TemporaryFolder
{
public:
    TemporaryFolder() = default;
    TemporaryFolder(const TemporaryFolder &) = delete;
    TemporaryFolder &operator=(const TemporaryFolder &) = delete;
    ~TemporaryFolder()
    {
        if (!m_path.isEmpty()) {
            removeFolderTree(m_path);
        }
    }
    QString make()
    {
        m_path = KIVPaths::ensureDirectory(QDir::tempPath() + QStringLiteral("/KIV profile ") +
                                           QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
        return m_path;
    }

private:
    QString m_path;
};

InspectorProfile parseFile(const QString &path)
{
    const FileDescriptor descriptor(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    if (!descriptor.isOpen()) {
        throwSystemError(errno, path);
    }
    QFile file;
    if (!file.open(descriptor.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        throwSystemError(EIO, path);
    }
    if (file.size() > maximumBytes) {
        throw KIVError(QStringLiteral("The expanded profiling capture exceeds 32 MB."));
    }
    return parse(file);
}

} // namespace

QCoro::Task<InspectorProfile> read(QString path, CancellationToken cancel)
{
    struct stat status = {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0) {
        throwSystemError(errno, path);
    }
    if (!S_ISREG(status.st_mode) || status.st_size > maximumBytes) {
        throw KIVError(QStringLiteral("Choose a profiling capture smaller than 32 MB."));
    }
    TemporaryFolder folder;
    QString readable = path;
    if (QFileInfo(path).suffix().toLower() == QLatin1String("gz")) {
        readable = folder.make() + QStringLiteral("/capture.out");
        ProcessRunner::Request request;
        request.executable = QStringLiteral("/bin/sh");
        // The paths reach gzip as positional parameters, never through word splitting; the file-size
        // limit stops an archive that expands without bound at 32 MB of output.
        request.arguments = {QStringLiteral("-c"),
                             QStringLiteral("ulimit -f 62500; exec /usr/bin/gzip -dc -- \"$1\" > \"$2\""),
                             QStringLiteral("kiv-profile"), path, readable};
        request.timeout = 20;
        request.outputLimit = 2'000'000;
        QCoro::Task<ProcessResult> expanding = ProcessRunner::run(std::move(request), cancel);
        const ProcessResult result = co_await std::move(expanding);
        // gzip stopped by the file-size limit says nothing of why; the expanded size does.
        if (result.exitCode != 0 && QFileInfo(readable).size() >= maximumBytes) {
            throw KIVError(QStringLiteral("The expanded profiling capture exceeds 32 MB."));
        }
        result.requireSuccess();
    }
    auto work = [readable] { return parseFile(readable); };
    co_return co_await runInBackground(std::move(work));
}

bool isCompletedXdebugCapture(const QString &path)
{
    const QFileInfo info(path);
    if (!info.fileName().startsWith(QLatin1String("cachegrind.out.")) ||
        info.suffix() == QLatin1String("gz")) {
        return false;
    }
    const FileDescriptor file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    if (!file.isOpen()) {
        return false;
    }
    const off_t size = ::lseek(file.get(), 0, SEEK_END);
    if (size <= 0) {
        return false;
    }
    ::lseek(file.get(), size > completenessWindow ? size - completenessWindow : 0, SEEK_SET);
    QByteArray tail(completenessWindow, Qt::Uninitialized);
    qsizetype filled = 0;
    try {
        for (qsizetype got = 0; filled < tail.size(); filled += got) {
            got = file.readSome(tail.data() + filled, tail.size() - filled, path);
            if (got == 0) {
                break;
            }
        }
    } catch (...) {
        return false;
    }
    tail.truncate(filled);
    const QStringList lines = QString::fromUtf8(tail).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return std::any_of(lines.begin(), lines.end(),
                       [](const QString &line) { return line.startsWith(QLatin1String("summary:")); });
}

} // namespace kiv::InspectorProfiler

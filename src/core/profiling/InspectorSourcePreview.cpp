#include "core/profiling/InspectorSourcePreview.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

#include <QFile>

#include "core/foundation/FileDescriptor.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/PerceivedText.h"
#include "core/foundation/SystemError.h"

namespace kiv {

InspectorSourcePreview InspectorSourcePreview::read(const QString &path)
{
    QByteArray bytes;
    try {
        // Not blocking: a source path that has become a FIFO since it was checked must not hang
        // the reading thread.
        const FileDescriptor file(
            ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!file.isOpen()) {
            throwSystemError(errno, path);
        }
        struct stat status = {};
        if (::fstat(file.get(), &status) != 0) {
            throwSystemError(errno, path);
        }
        if (!S_ISREG(status.st_mode)) {
            throw KIVError(QStringLiteral("%1 is not a regular file.").arg(path));
        }
        bytes = file.readUpTo(largestFile + 1, path, std::min<std::int64_t>(status.st_size, largestFile));
    } catch (const std::exception &failure) {
        return {.lines = {}, .message = QStringLiteral("Could not read source: ") + describeError(failure)};
    }
    if (bytes.size() > largestFile) {
        return {.lines = {},
                .message =
                    QStringLiteral("Source preview is limited to 2 MB. Open Source to view the file in your "
                                   "editor.")};
    }
    InspectorSourcePreview preview;
    const QString text = QString::fromUtf8(bytes);
    std::int64_t number = 1;
    for (const QStringView piece : QStringView(text).split(u'\n')) {
        preview.lines.emplace(number++, PerceivedText::leading(piece.toString(), longestLine));
    }
    return preview;
}

} // namespace kiv

#include "core/inspector/InspectorLogs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "core/foundation/FileDescriptor.h"
#include "core/foundation/FileNameOrder.h"
#include "core/foundation/PerceivedText.h"
#include "core/foundation/SystemError.h"

namespace kiv::InspectorLogs {

namespace {

constexpr qsizetype headlineLength = 400;

/// In this order: a line naming two levels takes the one listed first.
const std::array<QLatin1String, 8> levelWords{
    QLatin1String("EMERGENCY"), QLatin1String("ALERT"),  QLatin1String("CRITICAL"), QLatin1String("ERROR"),
    QLatin1String("WARNING"),   QLatin1String("NOTICE"), QLatin1String("INFO"),     QLatin1String("DEBUG"),
};

QString level(const QString &firstLine)
{
    const QString line = firstLine.toUpper();
    for (const QLatin1String word : levelWords) {
        const QString w(word);
        if (line.contains(QLatin1Char('.') + w + QLatin1Char(':')) ||
            line.contains(QLatin1Char(' ') + w + QLatin1Char(' ')) ||
            line.contains(QLatin1Char('[') + w + QLatin1Char(']')) || line.startsWith(w + QLatin1Char(':'))) {
            return w;
        }
    }
    return QStringLiteral("OUTPUT");
}

/// The shapes of stack-trace frames, indented lines and the end of a JSON context block.
bool continuesEntry(const QString &line)
{
    return line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char(' ')) ||
           line.startsWith(QLatin1Char('\t')) || line.startsWith(QLatin1String("[stacktrace]")) ||
           line.startsWith(QLatin1String("\"}"));
}

} // namespace

QStringList files(const QString &folder)
{
    QStringList found;
    const QDir directory(folder);
    if (!directory.exists()) {
        return found;
    }
    const QFileInfoList children =
        directory.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    for (const QFileInfo &child : children) {
        // A link is not a regular file of its own, and "x.log.1" is a rotated copy.
        if (child.suffix() == QLatin1String("log") && child.isFile() && !child.isSymLink()) {
            found << child.absoluteFilePath();
        }
    }
    const FileNameOrder order;
    std::stable_sort(found.begin(), found.end(), [&order](const QString &first, const QString &second) {
        return order(QFileInfo(second).fileName(), QFileInfo(first).fileName());
    });
    return found;
}

InspectorLogSnapshot read(const QString &path, std::int64_t maximumBytes)
{
    const FileDescriptor file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    if (!file.isOpen()) {
        throwSystemError(errno, path);
    }
    const off_t end = ::lseek(file.get(), 0, SEEK_END);
    if (end < 0) {
        throwSystemError(errno, path);
    }
    const std::int64_t count = std::clamp<std::int64_t>(maximumBytes, 1, largestRead);
    if (::lseek(file.get(), end >= count ? end - count : 0, SEEK_SET) < 0) {
        throwSystemError(errno, path);
    }
    QByteArray bytes(static_cast<qsizetype>(count), Qt::Uninitialized);
    qsizetype filled = 0;
    while (filled < bytes.size()) {
        const qsizetype got = file.readSome(bytes.data() + filled, bytes.size() - filled, path);
        if (got == 0) {
            break;
        }
        filled += got;
    }
    bytes.truncate(filled);

    InspectorLogSnapshot snapshot;
    snapshot.bytesRead = filled;
    snapshot.truncated = end > count;
    QString text = QString::fromUtf8(bytes);
    if (snapshot.truncated) {
        // The first line of a tail is most likely cut: show whole lines only.
        const qsizetype lineFeed = text.indexOf(QLatin1Char('\n'));
        if (lineFeed >= 0) {
            text.remove(0, lineFeed + 1);
        }
    }
    snapshot.entries = parse(text);
    return snapshot;
}

std::vector<InspectorLogEntry> parse(const QString &text)
{
    static const QRegularExpression entryStart(QStringLiteral("^\\[\\d{4}-\\d{2}-\\d{2}[ T]"));
    std::vector<InspectorLogEntry> entries;
    QStringList pending;
    const auto close = [&entries, &pending] {
        if (pending.isEmpty()) {
            return;
        }
        entries.push_back(
            InspectorLogEntry{.id = static_cast<std::int64_t>(entries.size()),
                              .headline = PerceivedText::leading(pending.front(), headlineLength),
                              .text = pending.join(QLatin1Char('\n')),
                              .level = level(pending.front())});
        pending.clear();
    };
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        const bool starts = entryStart.match(line).hasMatch();
        if (continuesEntry(line) ? starts : (starts || !line.isEmpty())) {
            close();
        }
        if (!line.isEmpty() || !pending.isEmpty()) {
            pending << line;
        }
    }
    close();
    if (entries.size() > entryLimit) {
        entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(entryLimit));
    }
    return entries;
}

} // namespace kiv::InspectorLogs

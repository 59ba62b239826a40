#include "core/inspector/InspectorLogs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>

#include <QDir>
#include <QFile>
#include <QFileInfo>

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

/// The level a line names: a level word after a full stop and before a colon, between spaces, in
/// brackets, or first before a colon. One pass over the line notes every word found; the first
/// listed of them counts.
QString level(QStringView firstLine)
{
    const QString line = firstLine.toString().toUpper();
    const QStringView text(line);
    const auto wordAt = [&text](qsizetype at, QLatin1String word, QChar after) {
        return text.sliced(at).startsWith(word) && at + word.size() < text.size() &&
               text[at + word.size()] == after;
    };
    unsigned found = 0;
    for (std::size_t index = 0; index < levelWords.size(); ++index) {
        if (wordAt(0, levelWords[index], u':')) {
            found |= 1u << index;
        }
    }
    for (qsizetype at = 0; at + 1 < text.size(); ++at) {
        const QChar before = text[at];
        const QChar after = before == u'.' ? u':' : before == u' ' ? u' ' : before == u'[' ? u']' : QChar();
        if (after.isNull()) {
            continue;
        }
        for (std::size_t index = 0; index < levelWords.size(); ++index) {
            if (wordAt(at + 1, levelWords[index], after)) {
                found |= 1u << index;
            }
        }
    }
    for (std::size_t index = 0; index < levelWords.size(); ++index) {
        if ((found & (1u << index)) != 0) {
            return QString(levelWords[index]);
        }
    }
    return QStringLiteral("OUTPUT");
}

/// Whether `line` begins like "[2026-12-15 " or "[2026-12-15T" (ASCII digits). By hand: a regular
/// expression per line was most of reading a tail.
bool startsEntry(QStringView line)
{
    constexpr std::string_view shape = "[dddd-dd-dd";
    if (line.size() < qsizetype(shape.size()) + 1) {
        return false;
    }
    for (std::size_t index = 0; index < shape.size(); ++index) {
        const QChar character = line[qsizetype(index)];
        const bool matches = shape[index] == 'd' ? character >= u'0' && character <= u'9'
                                                 : character == QLatin1Char(shape[index]);
        if (!matches) {
            return false;
        }
    }
    const QChar separator = line[qsizetype(shape.size())];
    return separator == u' ' || separator == u'T';
}

/// The shapes of stack-trace frames, indented lines and the end of a JSON context block.
bool continuesEntry(QStringView line)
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
    std::vector<InspectorLogEntry> entries;
    // The lines of the entry being gathered, as views into `text`.
    std::vector<QStringView> pending;
    const auto close = [&entries, &pending] {
        if (pending.empty()) {
            return;
        }
        qsizetype length = qsizetype(pending.size()) - 1;
        for (const QStringView line : pending) {
            length += line.size();
        }
        QString joined;
        joined.reserve(length);
        for (std::size_t index = 0; index < pending.size(); ++index) {
            if (index > 0) {
                joined += QLatin1Char('\n');
            }
            joined += pending[index];
        }
        const QString first = pending.front().toString();
        entries.push_back(InspectorLogEntry{.id = static_cast<std::int64_t>(entries.size()),
                                            .headline = PerceivedText::leading(first, headlineLength),
                                            .text = std::move(joined),
                                            .level = level(first)});
        pending.clear();
    };
    for (const QStringView line : QStringView(text).tokenize(QLatin1Char('\n'))) {
        const bool starts = startsEntry(line);
        if (continuesEntry(line) ? starts : (starts || !line.isEmpty())) {
            close();
        }
        if (!line.isEmpty() || !pending.empty()) {
            pending.push_back(line);
        }
    }
    close();
    if (entries.size() > entryLimit) {
        entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(entryLimit));
    }
    return entries;
}

} // namespace kiv::InspectorLogs

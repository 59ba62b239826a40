#include "core/inspector/InspectorSourceLocation.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "core/foundation/CanonicalPath.h"

namespace kiv {

namespace {

constexpr std::int64_t largestLine = 100'000'000;
constexpr qsizetype searchedCharacters = 100'000;
constexpr int examinedMatches = 100;

/// Stream and scheme paths are never opened; neither is anything with a NUL in it.
bool isPlainPath(const QString &path)
{
    return !path.contains(QChar(u'\0')) && !path.contains(QLatin1String("://"));
}

bool isRegularFile(const QString &path)
{
    struct stat status = {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 && S_ISREG(status.st_mode);
}

} // namespace

QString InspectorSourceLocation::id() const
{
    return file + QLatin1Char(':') + QString::number(line);
}

QString InspectorSourceLocation::label() const
{
    return QFileInfo(file).fileName() + QLatin1Char(':') + QString::number(line);
}

std::optional<InspectorSourceLocation> InspectorSourceLocation::local(const QString &file,
                                                                      std::optional<std::int64_t> line,
                                                                      const std::optional<QString> &base)
{
    if (file.isEmpty() || !isPlainPath(file)) {
        return std::nullopt;
    }
    QString path = file;
    if (!file.startsWith(QLatin1Char('/'))) {
        if (!base) {
            return std::nullopt;
        }
        path = *base + QLatin1Char('/') + file;
    }
    path = standardizedPath(path);
    if (!isRegularFile(path)) {
        return std::nullopt;
    }
    return InspectorSourceLocation{.file = path,
                                   .line = line ? std::clamp<std::int64_t>(*line, 1, largestLine) : 1};
}

std::vector<InspectorSourceLocation> InspectorSourceLocation::inLog(const QString &text)
{
    static const QRegularExpression reference(QStringLiteral(
        "(/[^\\r\\n\"'<>]*?\\.(?:php|inc|phtml))(?::([1-9][0-9]{0,7})|\\(([1-9][0-9]{0,7})\\)| on line "
        "([1-9][0-9]{0,7}))"));
    std::vector<InspectorSourceLocation> found;
    std::set<QString> seen;
    QRegularExpressionMatchIterator matches = reference.globalMatch(text.left(searchedCharacters));
    for (int examined = 0; examined < examinedMatches && matches.hasNext(); ++examined) {
        const QRegularExpressionMatch match = matches.next();
        QString lineText;
        for (int group = 2; group <= 4 && lineText.isEmpty(); ++group) {
            lineText = match.captured(group);
        }
        bool isNumber = false;
        const std::int64_t line = lineText.toLongLong(&isNumber);
        const QString path = match.captured(1);
        if (!isNumber || !isPlainPath(path)) {
            continue;
        }
        const QString file = standardizedPath(path);
        if (!isRegularFile(file)) {
            continue;
        }
        InspectorSourceLocation location{.file = file, .line = line};
        if (seen.insert(location.id()).second) {
            found.push_back(std::move(location));
        }
    }
    return found;
}

} // namespace kiv

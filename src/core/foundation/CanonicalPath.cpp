#include "core/foundation/CanonicalPath.h"

#include <climits>
#include <cstdlib>
#include <memory>

#include <QDir>
#include <QFile>

namespace kiv {

namespace {

/// realpath(3) of an existing path; empty when any component is missing or unreadable.
QString resolvedExisting(const QString &path)
{
    const std::unique_ptr<char, decltype(&std::free)> resolved(
        realpath(QFile::encodeName(path).constData(), nullptr), &std::free);
    return resolved ? QFile::decodeName(resolved.get()) : QString();
}

} // namespace

QString standardizedPath(const QString &path)
{
    return QDir::cleanPath(QDir::current().absoluteFilePath(path));
}

QString absolutePath(const QString &path)
{
    const QString full =
        path.startsWith(QLatin1Char('/')) ? path : QDir::currentPath() + QLatin1Char('/') + path;
    QString result;
    for (QStringView component : QStringView(full).tokenize(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (component != QLatin1String(".")) {
            result += QLatin1Char('/');
            result += component;
        }
    }
    return result.isEmpty() ? QStringLiteral("/") : result;
}

QString parentPath(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

QString lastPathComponent(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

QString resolvedPath(const QString &path)
{
    const QString resolved = resolvedExisting(absolutePath(path));
    return resolved.isEmpty() ? canonicalPath(path) : resolved;
}

QString canonicalPath(const QString &path)
{
    const QString standardized = standardizedPath(path);
    // Walk up until some prefix exists, resolve that prefix, and keep the rest as written.
    QString existing = standardized;
    QString missing;
    while (true) {
        const QString resolved = resolvedExisting(existing);
        if (!resolved.isEmpty()) {
            if (missing.isEmpty()) {
                // A path already in canonical form, the usual case, keeps the caller's text, so
                // what remembers thousands of sites' paths holds one copy of each.
                return resolved == path ? path : resolved;
            }
            return resolved == QLatin1String("/") ? QLatin1Char('/') + missing
                                                  : resolved + QLatin1Char('/') + missing;
        }
        const qsizetype slash = existing.lastIndexOf(QLatin1Char('/'));
        if (slash <= 0) {
            return standardized;
        }
        const QString component = existing.mid(slash + 1);
        missing = missing.isEmpty() ? component : component + QLatin1Char('/') + missing;
        existing = existing.left(slash);
    }
}

} // namespace kiv

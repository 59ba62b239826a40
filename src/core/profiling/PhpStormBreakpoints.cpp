#include "core/profiling/PhpStormBreakpoints.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>
#include <QXmlStreamReader>

#include "core/foundation/FileDescriptor.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SystemError.h"

namespace kiv {
namespace {

constexpr qint64 workspaceLimit = 1'000'000;
constexpr qsizetype depthLimit = 64;
constexpr qint64 elementLimit = 30'000;
constexpr qsizetype textLimit = 16'384;
constexpr qint64 lineLimit = 10'000'000;

const QString notLocal = QStringLiteral("The PhpStorm workspace must be a local file smaller than 1 MB.");
const QString unsupported =
    QStringLiteral("The PhpStorm workspace contains unsupported XML or exceeds 1 MB.");
const QString malformed = QStringLiteral(
    "The saved PhpStorm workspace is incomplete or malformed. Save it in PhpStorm and try again.");

QString resolved(const QString &path)
{
    return QFileInfo(path).canonicalFilePath();
}

bool isRegularFile(const QString &path)
{
    struct stat status = {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 && S_ISREG(status.st_mode);
}

bool insideFolder(const QString &path, const QString &folder)
{
    return !path.isEmpty() && path.startsWith(folder + QLatin1Char('/'));
}

std::optional<qint64> lineNumber(const QString &text)
{
    static const QRegularExpression decimal(QStringLiteral("\\A[+-]?[0-9]+\\z"));
    if (!decimal.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    if (!ok || value < 0 || value > lineLimit)
        return std::nullopt;
    return value;
}

QString countText(qint64 count)
{
    return QString::number(count) + QStringLiteral(" saved PHP line breakpoint") +
           (count == 1 ? QString() : QStringLiteral("s")) + QStringLiteral(" detected.");
}

} // namespace

BreakpointParser::BreakpointParser(QString project)
    : m_project(std::move(project))
{}

bool BreakpointParser::startElement(const QString &name, const QXmlStreamAttributes &attributes)
{
    m_stack.append(name);
    ++m_nodes;
    m_text.clear();
    m_textBytes = 0;
    if (depth() > depthLimit || m_nodes > elementLimit) {
        m_rejected = true;
        return false;
    }
    if (name == QLatin1String("component") &&
        attributes.value(QLatin1String("name")) == QLatin1String("XDebuggerManager"))
        m_componentDepth = depth();
    if (!m_componentDepth || name != QLatin1String("line-breakpoint") || depth() < 3)
        return true;
    const bool placed = m_stack.at(depth() - 3) == QLatin1String("breakpoint-manager") &&
                        m_stack.at(depth() - 2) == QLatin1String("breakpoints");
    const bool accepted = placed &&
                          attributes.value(QLatin1String("type")) == QLatin1String("php-line-breakpoint") &&
                          attributes.value(QLatin1String("enabled")) == QLatin1String("true") &&
                          attributes.value(QLatin1String("suspend")) != QLatin1String("NONE");
    if (accepted) {
        m_breakpointDepth = depth();
        m_fileURL.clear();
        m_line.clear();
    }
    return true;
}

bool BreakpointParser::characters(QStringView piece)
{
    const qsizetype bytes = piece.toUtf8().size();
    if (m_textBytes + bytes > textLimit) {
        m_rejected = true;
        return false;
    }
    m_text += piece;
    m_textBytes += bytes;
    return true;
}

void BreakpointParser::endElement()
{
    if (m_stack.isEmpty())
        return;
    const QString &name = m_stack.last();
    if (m_breakpointDepth) {
        if (depth() == *m_breakpointDepth + 1 && name == QLatin1String("url"))
            m_fileURL = m_text.trimmed();
        else if (depth() == *m_breakpointDepth + 1 && name == QLatin1String("line"))
            m_line = m_text.trimmed();
        else if (depth() == *m_breakpointDepth && name == QLatin1String("line-breakpoint")) {
            record();
            m_breakpointDepth.reset();
        }
    }
    if (m_componentDepth == depth())
        m_componentDepth.reset();
    m_stack.removeLast();
    m_text.clear();
    m_textBytes = 0;
}

void BreakpointParser::record()
{
    if (m_line.isEmpty() || !lineNumber(m_line))
        return;
    if (const auto file = resolveFile())
        m_locations.insert(*file + QLatin1Char(':') + m_line);
}

std::optional<QString> BreakpointParser::resolveFile() const
{
    static const QString projectPrefix = QStringLiteral("file://$PROJECT_DIR$/");
    QString candidate;
    if (m_fileURL.startsWith(projectPrefix)) {
        const QByteArray decoded =
            QByteArray::fromPercentEncoding(m_fileURL.mid(projectPrefix.size()).toUtf8());
        auto toUtf16 = QStringDecoder(QStringDecoder::Utf8);
        const QString rest = toUtf16(decoded);
        if (toUtf16.hasError() || rest.isEmpty())
            return std::nullopt;
        candidate = m_project + QLatin1Char('/') + rest;
    } else {
        const QUrl url(m_fileURL, QUrl::StrictMode);
        if (!url.isValid() || url.scheme() != QLatin1String("file") ||
            !(url.host().isEmpty() || url.host() == QLatin1String("localhost")))
            return std::nullopt;
        candidate = url.path();
    }
    const QString file = resolved(candidate);
    if (!insideFolder(file, m_project) || QFileInfo(file).suffix().toLower() != QLatin1String("php") ||
        !isRegularFile(file))
        return std::nullopt;
    return file;
}

namespace PhpStormBreakpoints {

PhpStormBreakpointSnapshot parse(const QByteArray &bytes, const QString &project)
{
    auto toUtf16 = QStringDecoder(QStringDecoder::Utf8);
    const QString text = toUtf16(bytes);
    if (bytes.size() > workspaceLimit || toUtf16.hasError() ||
        text.contains(QLatin1String("<!DOCTYPE"), Qt::CaseInsensitive) ||
        text.contains(QLatin1String("<!ENTITY"), Qt::CaseInsensitive))
        throw KIVError(unsupported);

    const QString root = resolved(project);
    BreakpointParser handler(root.isEmpty() ? project : root);
    QXmlStreamReader reader(bytes);
    bool going = true;
    while (going && !reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            going = handler.startElement(reader.name().toString(), reader.attributes());
            break;
        case QXmlStreamReader::Characters:
            going = handler.characters(reader.text());
            break;
        case QXmlStreamReader::EndElement:
            handler.endElement();
            break;
        case QXmlStreamReader::DTD:
        case QXmlStreamReader::EntityReference:
            going = false;
            break;
        default:
            break;
        }
    }
    if (!going || reader.hasError() || handler.rejected())
        throw KIVError(malformed);

    const qint64 count = qint64(handler.locations().size());
    if (count == 0)
        return {0, QStringLiteral("No enabled PHP line breakpoints found.")};
    return {count, countText(count)};
}

QByteArray readWorkspace(const QString &path)
{
    const FileDescriptor file(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // A link (ELOOP) or a socket (ENXIO) at the path is no local file either.
    if (!file.isOpen() && (errno == ELOOP || errno == ENXIO))
        throw KIVError(notLocal);
    if (!file.isOpen())
        throwSystemError(errno, path);
    struct stat status = {};
    if (::fstat(file.get(), &status) != 0)
        throwSystemError(errno, path);
    if (!S_ISREG(status.st_mode) || status.st_size > workspaceLimit)
        throw KIVError(notLocal);
    // One byte past the limit, so that a file grown since it was measured is still caught by the
    // parse.
    return file.readUpTo(workspaceLimit + 1, path, status.st_size);
}

PhpStormBreakpointSnapshot inspect(const QString &project)
{
    const QString root = resolved(project).isEmpty() ? QDir::cleanPath(project) : resolved(project);
    const QString workspace = root + QStringLiteral("/.idea/workspace.xml");
    struct stat status = {};
    if (::lstat(QFile::encodeName(workspace).constData(), &status) != 0 && errno == ENOENT)
        return {0, QStringLiteral("No .idea/workspace.xml found in the project root.")};
    try {
        const QString folder = resolved(root + QStringLiteral("/.idea"));
        if (!insideFolder(folder, root))
            throw KIVError(notLocal);
        return parse(readWorkspace(workspace), root);
    } catch (const std::exception &error) {
        return {0, QStringLiteral("Breakpoint detection paused: ") + describeError(error)};
    }
}

} // namespace PhpStormBreakpoints
} // namespace kiv

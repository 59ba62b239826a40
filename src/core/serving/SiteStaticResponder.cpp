#include "core/serving/SiteStaticResponder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QFile>
#include <QHashFunctions>
#include <QMimeDatabase>

#include "core/foundation/FolderEntries.h"
#include "core/foundation/SystemError.h"
#include "core/serving/BeneathRoot.h"
#include "core/serving/SiteStaticListing.h"

namespace kiv {

namespace {

constexpr QByteArrayView statusOk = "200 OK";
constexpr QByteArrayView statusMoved = "301 Moved Permanently";
constexpr QByteArrayView statusPartial = "206 Partial Content";
constexpr QByteArrayView statusBadRequest = "400 Bad Request";
constexpr QByteArrayView statusForbidden = "403 Forbidden";
constexpr QByteArrayView statusNotFound = "404 Not Found";
constexpr QByteArrayView statusNotAllowed = "405 Method Not Allowed";
constexpr QByteArrayView statusUnsatisfiable = "416 Range Not Satisfiable";
constexpr QByteArrayView statusMisdirected = "421 Misdirected Request";
constexpr QByteArrayView plainText = "text/plain";
constexpr QByteArrayView anyData = "application/octet-stream";
constexpr QByteArrayView htmlPage = "text/html; charset=utf-8";
constexpr qsizetype largestFolderListing = 1'000;
const QByteArray indexNames[] = {"index.html", "index.htm"};

/// Types browsers insist on that a platform's type registry may not know (Debian 12's has no
/// .wasm): asked only when the registry has no type for the extension.
const std::pair<QByteArrayView, QByteArrayView> webTypes[] = {
    {"wasm", "application/wasm"},
    {"mjs", "text/javascript"},
};

/// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), written in English
/// whatever the locale, once a second per thread.
QByteArray httpDate()
{
    static thread_local std::time_t written = -1;
    static thread_local QByteArray text;
    const std::time_t now = std::time(nullptr);
    if (now != written) {
        static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        std::tm utc = {};
        gmtime_r(&now, &utc);
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday],
                      utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                      utc.tm_sec);
        text = buffer;
        written = now;
    }
    return text;
}

/// The name of a whole header line ("Location: /a" gives "Location").
QByteArrayView headerName(QByteArrayView line)
{
    return line.first(std::max<qsizetype>(line.indexOf(':'), 0));
}

/// The path with every link resolved, or nothing when nothing exists there.
std::optional<QByteArray> resolved(const QByteArray &path)
{
    const std::unique_ptr<char, decltype(&std::free)> real(realpath(path.constData(), nullptr), &std::free);
    if (!real) {
        return std::nullopt;
    }
    return QByteArray(real.get());
}

QByteArray lastPiece(QByteArrayView path)
{
    return path.sliced(path.lastIndexOf('/') + 1).toByteArray();
}

/// The lower-case extension of the last path piece; none for "name" and ".name".
QByteArray extensionOf(QByteArrayView path)
{
    const QByteArray name = lastPiece(path);
    const qsizetype dot = name.lastIndexOf('.');
    return dot > 0 ? name.mid(dot + 1).toLower() : QByteArray();
}

bool isPrivate(QByteArrayView path)
{
    return SiteResponsePolicy::isPrivateExtension(QString::fromUtf8(extensionOf(path))) ||
           SiteResponsePolicy::isSecretFileName(QString::fromUtf8(lastPiece(path)));
}

/// Whether the open file begins like a PHP source or a database, whatever its name; a file that
/// cannot be read is refused as well.
bool startsLikePrivateContent(int file)
{
    char head[SiteResponsePolicy::privateContentHeadBytes];
    const ssize_t count = pread(file, head, sizeof head, 0);
    return count < 0 || SiteResponsePolicy::startsLikePrivateContent(QByteArrayView(head, count));
}

int hexValue(char digit)
{
    if (digit >= '0' && digit <= '9') {
        return digit - '0';
    }
    if (digit >= 'a' && digit <= 'f') {
        return digit - 'a' + 10;
    }
    if (digit >= 'A' && digit <= 'F') {
        return digit - 'A' + 10;
    }
    return -1;
}

/// The target with its percent escapes decoded; nothing when an escape is malformed or the
/// result is not UTF-8.
std::optional<QByteArray> percentDecoded(QByteArrayView target)
{
    QByteArray decoded;
    decoded.reserve(target.size());
    for (qsizetype index = 0; index < target.size(); ++index) {
        if (target[index] != '%') {
            decoded.append(target[index]);
            continue;
        }
        if (index + 2 >= target.size()) {
            return std::nullopt;
        }
        const int high = hexValue(target[index + 1]);
        const int low = hexValue(target[index + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        decoded.append(static_cast<char>(high * 16 + low));
        index += 2;
    }
    if (!QByteArrayView(decoded).isValidUtf8()) {
        return std::nullopt;
    }
    return decoded;
}

std::vector<QByteArrayView> piecesOf(QByteArrayView text, char separator)
{
    std::vector<QByteArrayView> pieces;
    qsizetype start = 0;
    while (start <= text.size()) {
        qsizetype end = text.indexOf(separator, start);
        if (end < 0) {
            end = text.size();
        }
        if (end > start) {
            pieces.push_back(text.sliced(start, end - start));
        }
        start = end + 1;
    }
    return pieces;
}

/// The value of the first header `name` (lower case) in the request head, trimmed.
std::optional<QByteArrayView> headerValue(QByteArrayView request, QByteArrayView name)
{
    qsizetype lineStart = request.indexOf("\r\n");
    while (lineStart >= 0) {
        lineStart += 2;
        const qsizetype lineEnd = request.indexOf("\r\n", lineStart);
        if (lineEnd <= lineStart) {
            return std::nullopt; // the blank line: the headers are over
        }
        const QByteArrayView line = request.sliced(lineStart, lineEnd - lineStart);
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.first(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0) {
            return line.sliced(colon + 1).trimmed();
        }
        lineStart = lineEnd;
    }
    return std::nullopt;
}

std::optional<std::int64_t> decimal(QByteArrayView digits)
{
    if (digits.isEmpty() || digits.size() > 18) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (const char digit : digits) {
        if (digit < '0' || digit > '9') {
            return std::nullopt;
        }
        value = value * 10 + (digit - '0');
    }
    return value;
}

enum class RangeKind
{
    whole,
    part,
    unsatisfiable
};

struct RequestedRange
{
    RangeKind kind = RangeKind::whole;
    std::int64_t first = 0;
    std::int64_t length = 0;
};

/// One "bytes" range of the Range header, clipped to the file. A header that is malformed or
/// asks for several ranges is ignored, so the whole file is sent, as HTTP allows.
RequestedRange requestedRange(QByteArrayView request, std::int64_t size)
{
    const std::optional<QByteArrayView> value = headerValue(request, "range");
    constexpr QByteArrayView unit = "bytes=";
    if (!value || value->size() <= unit.size() ||
        value->first(unit.size()).compare(unit, Qt::CaseInsensitive) != 0) {
        return {};
    }
    const QByteArrayView spec = value->sliced(unit.size()).trimmed();
    const qsizetype dash = spec.indexOf('-');
    if (dash < 0 || spec.contains(',')) {
        return {};
    }
    const QByteArrayView firstText = spec.first(dash).trimmed();
    const QByteArrayView lastText = spec.sliced(dash + 1).trimmed();
    if (firstText.isEmpty()) {
        const std::optional<std::int64_t> suffix = decimal(lastText);
        if (!suffix) {
            return {};
        }
        if (*suffix == 0 || size == 0) {
            return {RangeKind::unsatisfiable};
        }
        const std::int64_t length = std::min(*suffix, size);
        return {RangeKind::part, size - length, length};
    }
    const std::optional<std::int64_t> first = decimal(firstText);
    const std::optional<std::int64_t> last =
        lastText.isEmpty() ? std::optional<std::int64_t>(size - 1) : decimal(lastText);
    if (!first || !last || (!lastText.isEmpty() && *last < *first)) {
        return {};
    }
    if (*first >= size) {
        return {RangeKind::unsatisfiable};
    }
    return {RangeKind::part, *first, std::min(*last, size - 1) - *first + 1};
}

/// Where a folder asked for without its trailing slash lives: the path as the client wrote it with
/// a "/" added and its query kept; none when the path ends in "/" already. Bytes a header cannot
/// carry are percent-encoded, and a path starting with "//" starts with one "/", so the answer
/// never leads to another host.
std::optional<QByteArray> folderLocation(QByteArrayView request)
{
    const qsizetype lineEnd = request.indexOf("\r\n");
    const std::vector<QByteArrayView> line =
        piecesOf(request.first(lineEnd < 0 ? request.size() : lineEnd), ' ');
    if (line.size() != 3) {
        return std::nullopt;
    }
    const QByteArrayView target = line[1];
    const qsizetype query = target.indexOf('?');
    QByteArrayView path = query < 0 ? target : target.first(query);
    if (path.endsWith('/')) {
        return std::nullopt;
    }
    while (path.startsWith("//")) {
        path = path.sliced(1);
    }
    QByteArray location;
    const QByteArrayView rest = query < 0 ? QByteArrayView() : target.sliced(query);
    for (const char byte : QByteArray(path.toByteArray() + '/' + rest.toByteArray())) {
        const auto code = static_cast<unsigned char>(byte);
        if (code <= 0x20 || code >= 0x7f) {
            location += '%';
            location += QByteArray::number(code, 16).rightJustified(2, '0').toUpper();
        } else {
            location += byte;
        }
    }
    return location;
}

} // namespace

SiteStaticResponder::SiteStaticResponder(const QString &directory, bool spaFallback, bool directoryListing,
                                         const ResponseHeaders &responseHeaders,
                                         std::shared_ptr<const SiteAcceptedHosts> hosts)
    : m_root(QFile::encodeName(directory))
    , m_hosts(std::move(hosts))
    , m_rootDescriptor(::open(m_root.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC))
    , m_spaFallback(spaFallback)
    , m_directoryListing(directoryListing)
{
    if (!m_rootDescriptor.isOpen()) {
        throwSystemError(errno, directory);
    }
    m_headers.emplace("X-Content-Type-Options", "X-Content-Type-Options: nosniff\r\n");
    for (const auto &[name, value] : responseHeaders) {
        const QByteArray key = name.toUtf8();
        m_headers[key] = key + ": " + value.toUtf8() + "\r\n";
    }
}

SiteStaticResponse SiteStaticResponder::respond(QByteArrayView request) const
{
    const qsizetype lineEnd = request.indexOf("\r\n");
    const std::vector<QByteArrayView> line =
        piecesOf(request.first(lineEnd < 0 ? request.size() : lineEnd), ' ');
    if (line.size() != 3 || (line[0] != "GET" && line[0] != "HEAD")) {
        return error(statusNotAllowed);
    }
    const bool head = line[0] == "HEAD";
    QByteArrayView target = line[1];
    if (!target.startsWith('/')) {
        return error(statusNotAllowed);
    }
    const std::optional<QByteArray> host = SiteAcceptedHosts::hostHeader(request);
    if (!host) {
        return error(statusBadRequest);
    }
    if (!m_hosts->accepts(*host)) {
        return error(statusMisdirected);
    }
    if (const qsizetype query = target.indexOf('?'); query >= 0) {
        target = target.first(query);
    }
    const std::optional<QByteArray> decoded = percentDecoded(target);
    if (!decoded || decoded->contains('\0') || decoded->contains('\\')) {
        return error(statusForbidden);
    }
    QByteArray relative;
    for (const QByteArrayView piece : piecesOf(*decoded, '/')) {
        // Refuses "..", ".git", ".env", ".well-known" and every other hidden name.
        if (piece.startsWith('.')) {
            return error(statusForbidden);
        }
        if (!relative.isEmpty()) {
            relative += '/';
        }
        relative += piece;
    }
    if (relative.isEmpty()) {
        relative = ".";
    }
    if (std::optional<SiteStaticResponse> direct = answerWithoutLinks(relative, head, request)) {
        return std::move(*direct);
    }
    return answerResolved(relative, QString::fromUtf8(*decoded), head, request);
}

std::optional<SiteStaticResponse>
SiteStaticResponder::answerWithoutLinks(const QByteArray &relative, bool head, QByteArrayView request) const
{
    // Non-blocking, so that a named pipe cannot hold the connection while the open waits for a
    // writer; it is refused below as not a regular file.
    FileDescriptor opened = BeneathRoot::open(m_rootDescriptor.get(), relative, O_RDONLY | O_NONBLOCK);
    if (!opened.isOpen()) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return answerMissing(relative, head, request);
        }
        return std::nullopt; // a link on the way, or a refusal the resolved path explains
    }
    const qsizetype firstSlash = relative.indexOf('/');
    if (isComposerVendorFolder(firstSlash < 0 ? QByteArrayView(relative)
                                              : QByteArrayView(relative).first(firstSlash))) {
        return error(statusForbidden);
    }
    struct stat info = {};
    if (fstat(opened.get(), &info) != 0) {
        return error(statusForbidden);
    }
    if (!S_ISDIR(info.st_mode)) {
        return answerOpened(std::move(opened), info, relative, head, request);
    }
    if (std::optional<SiteStaticResponse> moved = redirectToFolder(request)) {
        return moved;
    }
    for (const QByteArray &name : indexNames) {
        FileDescriptor index = BeneathRoot::open(opened.get(), name, O_RDONLY | O_NONBLOCK);
        if (index.isOpen()) {
            return fstat(index.get(), &info) == 0 ? answerOpened(std::move(index), info, name, head, request)
                                                  : error(statusForbidden);
        }
        if (errno != ENOENT) {
            return std::nullopt;
        }
    }
    return std::nullopt; // a listing, or a 404, from the resolved path
}

SiteStaticResponse SiteStaticResponder::answerMissing(const QByteArray &relative, bool head,
                                                      QByteArrayView request) const
{
    if (m_spaFallback && extensionOf(relative).isEmpty()) {
        const std::optional<QByteArray> index = resolved(m_root + "/index.html");
        return index ? answerFile(*index, head, request) : error(statusForbidden);
    }
    return error(statusNotFound);
}

SiteStaticResponse SiteStaticResponder::answerResolved(const QByteArray &relative, const QString &requestPath,
                                                       bool head, QByteArrayView request) const
{
    const std::optional<QByteArray> found =
        resolved(relative == "." ? m_root : (m_root.endsWith('/') ? m_root : m_root + '/') + relative);
    if (!found) {
        return answerMissing(relative, head, request);
    }
    if (!isPublic(*found)) {
        return error(statusForbidden);
    }
    struct stat info = {};
    if (stat(found->constData(), &info) != 0) {
        return error(statusForbidden);
    }
    if (!S_ISDIR(info.st_mode)) {
        return answerFile(*found, head, request);
    }
    if (std::optional<SiteStaticResponse> moved = redirectToFolder(request)) {
        return std::move(*moved);
    }
    for (const QByteArray &name : indexNames) {
        if (const std::optional<QByteArray> index = resolved(*found + '/' + name)) {
            return answerFile(*index, head, request);
        }
    }
    if (m_directoryListing) {
        return answerListing(*found, requestPath, head);
    }
    return error(statusNotFound);
}

SiteStaticResponse SiteStaticResponder::answerFile(const QByteArray &path, bool head,
                                                   QByteArrayView request) const
{
    if (!isPublic(path) || isPrivate(path)) {
        return error(statusForbidden);
    }
    FileDescriptor file = openBeneathRoot(path, O_RDONLY | O_NONBLOCK);
    struct stat info = {};
    if (!file.isOpen() || fstat(file.get(), &info) != 0) {
        return error(statusForbidden);
    }
    return answerOpened(std::move(file), info, path, head, request);
}

SiteStaticResponse SiteStaticResponder::answerOpened(FileDescriptor file, const struct stat &info,
                                                     const QByteArray &name, bool head,
                                                     QByteArrayView request) const
{
    if (!S_ISREG(info.st_mode) || isPrivate(name) || startsLikePrivateContent(file.get())) {
        return error(statusForbidden);
    }
    const std::int64_t size = info.st_size;
    const RequestedRange range = requestedRange(request, size);
    if (range.kind == RangeKind::unsatisfiable) {
        SiteStaticResponse response;
        response.head =
            headText(statusUnsatisfiable, 0, plainText, "Content-Range: bytes */" + QByteArray::number(size));
        return response;
    }
    SiteStaticResponse response;
    if (range.kind == RangeKind::part) {
        const QByteArray contentRange = "Content-Range: bytes " + QByteArray::number(range.first) + '-' +
                                        QByteArray::number(range.first + range.length - 1) + '/' +
                                        QByteArray::number(size);
        response.head = headText(statusPartial, range.length, contentType(name), contentRange);
        response.offset = range.first;
        response.length = range.length;
    } else {
        response.head = headText(statusOk, size, contentType(name));
        response.length = size;
    }
    if (!head) {
        response.file = std::move(file);
    }
    return response;
}

SiteStaticResponse SiteStaticResponder::answerListing(const QByteArray &folder, const QString &requestPath,
                                                      bool head) const
{
    const FileDescriptor descriptor = openBeneathRoot(folder, O_RDONLY | O_DIRECTORY);
    if (!descriptor.isOpen()) {
        return error(statusForbidden);
    }
    QStringList names;
    try {
        names = folderEntryNames(descriptor.get(), QFile::decodeName(folder), largestFolderListing, true);
    } catch (const std::exception &) {
        return error(statusForbidden);
    }
    std::vector<SiteStaticListing::Entry> entries;
    for (const QString &name : names) {
        entries.push_back({name, false});
    }
    SiteStaticListing::sortByName(entries);
    std::vector<SiteStaticListing::Entry> shown;
    for (SiteStaticListing::Entry &entry : entries) {
        const std::optional<QByteArray> target = resolved(folder + '/' + QFile::encodeName(entry.name));
        struct stat info = {};
        if (!target || !isPublic(*target) || isPrivate(*target) ||
            SiteResponsePolicy::containsControlCharacter(entry.name) ||
            stat(target->constData(), &info) != 0 || !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) {
            continue;
        }
        entry.isFolder = S_ISDIR(info.st_mode);
        shown.push_back(std::move(entry));
    }
    SiteStaticResponse response;
    QByteArray page = SiteStaticListing::page(requestPath, shown);
    response.head = headText(statusOk, page.size(), htmlPage);
    if (!head) {
        response.body = std::move(page);
    }
    return response;
}

QByteArray SiteStaticResponder::headText(QByteArrayView status, std::int64_t contentLength,
                                         QByteArrayView contentType, QByteArrayView extraHeader) const
{
    QByteArray text;
    text.reserve(256);
    text += "HTTP/1.1 ";
    text += status;
    text += "\r\nContent-Length: ";
    text += QByteArray::number(contentLength);
    text += "\r\nContent-Type: ";
    text += contentType;
    text += "\r\nConnection: close\r\n";
    // The answer's own lines, by name, go in among the site's: its date, and one more at most.
    const QByteArray date = "Date: " + httpDate();
    QByteArrayView own[2] = {date, extraHeader};
    const qsizetype ownCount = extraHeader.isEmpty() ? 1 : 2;
    if (ownCount == 2 && headerName(extraHeader) < headerName(date)) {
        std::swap(own[0], own[1]);
    }
    qsizetype next = 0;
    const auto writeOwnBefore = [&](const std::optional<QByteArrayView> name) {
        while (next < ownCount && (!name || headerName(own[next]) < *name)) {
            text += own[next];
            text += "\r\n";
            ++next;
        }
    };
    for (const auto &[name, headerLine] : m_headers) {
        writeOwnBefore(QByteArrayView(name));
        text += headerLine;
    }
    writeOwnBefore(std::nullopt);
    text += "\r\n";
    return text;
}

std::optional<SiteStaticResponse> SiteStaticResponder::redirectToFolder(QByteArrayView request) const
{
    // Relative links of a folder's page resolve against its address, so the folder is only
    // answered at the address that ends in "/".
    const std::optional<QByteArray> location = folderLocation(request);
    if (!location) {
        return std::nullopt;
    }
    SiteStaticResponse response;
    response.head = headText(statusMoved, 0, plainText, "Location: " + *location);
    return response;
}

SiteStaticResponse SiteStaticResponder::error(QByteArrayView status) const
{
    SiteStaticResponse response;
    response.head = headText(status, 0, plainText);
    return response;
}

bool SiteStaticResponder::isPublic(const QByteArray &path) const
{
    if (path == m_root) {
        return true;
    }
    const QByteArray prefix = m_root.endsWith('/') ? m_root : m_root + '/';
    if (!path.startsWith(prefix)) {
        return false; // also a sibling that merely shares the root's name as a prefix
    }
    const std::vector<QByteArrayView> pieces = piecesOf(QByteArrayView(path).sliced(prefix.size()), '/');
    for (const QByteArrayView piece : pieces) {
        if (piece.startsWith('.')) {
            return false;
        }
    }
    return pieces.empty() || !isComposerVendorFolder(pieces.front());
}

bool SiteStaticResponder::isComposerVendorFolder(QByteArrayView piece) const
{
    // Composer's own vendor folder holds its autoload.php; a vendor folder without one holds
    // assets published to be served.
    if (piece.compare("vendor", Qt::CaseInsensitive) != 0) {
        return false;
    }
    const QByteArray autoload = piece.toByteArray() + "/autoload.php";
    struct stat info = {};
    return fstatat(m_rootDescriptor.get(), autoload.constData(), &info, 0) == 0 && S_ISREG(info.st_mode);
}

FileDescriptor SiteStaticResponder::openBeneathRoot(const QByteArray &path, int flags) const
{
    const QByteArray prefix = m_root.endsWith('/') ? m_root : m_root + '/';
    const QByteArray relative = path == m_root ? QByteArray(".") : path.mid(prefix.size());
    // The path was resolved already: any link met now was swapped in since, so it is refused.
    return BeneathRoot::open(m_rootDescriptor.get(), relative, flags);
}

QByteArray SiteStaticResponder::contentType(const QByteArray &fileName) const
{
    const QByteArray extension = extensionOf(fileName);
    if (extension.isEmpty()) {
        return anyData.toByteArray();
    }
    // The type depends on the extension alone, so every thread that answers keeps its own copy:
    // no lock and no shared count is touched per request.
    static thread_local std::unordered_map<QByteArray, QByteArray> known;
    const auto found = known.find(extension);
    if (found != known.end()) {
        return found->second;
    }
    // By the extension alone, never by content or by a whole file name such as "Makefile".
    const QMimeType type = QMimeDatabase().mimeTypeForFile(
        QStringLiteral("file.") + QString::fromUtf8(extension), QMimeDatabase::MatchExtension);
    QByteArray name = type.isValid() && !type.isDefault() ? type.name().toUtf8() : QByteArray();
    for (const auto &[webExtension, webType] : webTypes) {
        if (name.isEmpty() && QByteArrayView(extension) == webExtension) {
            name = webType.toByteArray();
        }
    }
    if (name.isEmpty()) {
        name = anyData.toByteArray();
    }
    known.emplace(extension, name);
    return name;
}

} // namespace kiv

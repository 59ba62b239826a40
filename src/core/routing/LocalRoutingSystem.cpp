#include "core/routing/LocalRoutingSystem.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QFile>
#include <QStringDecoder>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/FileDescriptor.h"
#include "core/routing/LoopbackAddress.h"

namespace kiv::LocalRoutingSystem {

namespace {

constexpr off_t largestResolver = 4096;
constexpr int udpAnswerWaitMilliseconds = 200;

/// Line feed, vertical tab, form feed, carriage return, U+0085, U+2028 and U+2029.
bool isLineBreak(char32_t point)
{
    return (point >= 0x0A && point <= 0x0D) || point == 0x85 || point == 0x2028 || point == 0x2029;
}

/// Unicode's White_Space property, spelled out so that it is the very set the helper splits at.
bool isWhiteSpace(char32_t point)
{
    return point == 0x09 || point == 0x20 || point == 0xA0 || point == 0x1680 ||
           (point >= 0x2000 && point <= 0x200A) || point == 0x202F || point == 0x205F || point == 0x3000 ||
           isLineBreak(point);
}

/// The words of each line that has any, comments after "#" dropped; the helper splits the same way.
QList<QStringList> wordedLines(const QString &text)
{
    QList<QStringList> lines;
    QStringList words;
    QString word;
    bool inComment = false;
    const QList<uint> points = text.toUcs4();
    for (qsizetype index = 0; index <= points.size(); ++index) {
        const char32_t point = index < points.size() ? points[index] : U'\n';
        const bool lineBreak = isLineBreak(point);
        if (lineBreak || point == U'#' || isWhiteSpace(point)) {
            if (!word.isEmpty()) {
                words.append(word);
            }
            word.clear();
        }
        if (lineBreak) {
            if (!words.isEmpty()) {
                lines.append(words);
            }
            words.clear();
            inComment = false;
        } else if (point == U'#') {
            inComment = true;
        } else if (!inComment && !isWhiteSpace(point)) {
            // Not QString::fromUcs4, which would take a byte-order mark for one and drop it.
            if (QChar::requiresSurrogates(point)) {
                word += QChar(QChar::highSurrogate(point));
                word += QChar(QChar::lowSurrogate(point));
            } else {
                word += QChar(static_cast<char16_t>(point));
            }
        }
    }
    return lines;
}

bool tcpPortIsOccupied(quint16 port)
{
    const FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.isOpen()) {
        return false;
    }
    const sockaddr_in address = loopbackAddress(port);
    return ::connect(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
}

QString resolverIssue(bool recognized, bool replacing)
{
    if (replacing || !recognized) {
        return QStringLiteral(
                   "The .test configuration in %1 is not a recognized localhost resolver. Review this "
                   "file before enabling KIV’s local domains; KIV will leave it unchanged.")
            .arg(resolverPath);
    }
    return QStringLiteral(
               "A localhost DNS configuration remains in %1. Quitting a development app does not "
               "remove this file. KIV can back it up and restore it when you disable local domains.")
        .arg(resolverPath);
}

} // namespace

QStringList Snapshot::issues(bool replacingRecognizedResolver) const
{
    QStringList result;
    if (!resolverServiceRunning) {
        result.append(QStringLiteral(
            "systemd-resolved is not running on this machine, so KIV cannot route .test names to its DNS "
            "server. Local domains need systemd-resolved; KIV changes no other resolver setting."));
    }
    if (resolverExists && !ownsResolver && !(replacingRecognizedResolver && recognizesResolver)) {
        result.append(resolverIssue(recognizesResolver, replacingRecognizedResolver));
    }
    if (!occupiedPorts.isEmpty()) {
        result.append(
            QStringLiteral("Loopback ports ") + occupiedPorts.join(QStringLiteral(", ")) +
            QStringLiteral(" are already in use. Stop the app’s web or DNS services, then check again. "
                           "Some services keep running after their menu bar app quits."));
    }
    return result;
}

std::optional<QString> Snapshot::notice(bool helperEnabled) const
{
    // Without resolved the helper routes nothing, and a repair would not change that.
    if (!resolverServiceRunning) {
        return resolverServiceNotice;
    }
    if (helperEnabled && !ownsResolver) {
        return repairNotice;
    }
    if (!occupiedPorts.isEmpty()) {
        return QStringLiteral("Local web or DNS ports are in use.");
    }
    if (resolverExists && !ownsResolver) {
        return recognizesResolver ? QStringLiteral("An existing .test configuration is ready to transfer.")
                                  : QStringLiteral("A custom .test configuration needs attention.");
    }
    return std::nullopt;
}

std::optional<QString> protectedResolver(const QString &path, uid_t owner)
{
    const FileDescriptor file(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat status = {};
    if (!file.isOpen() || ::fstat(file.get(), &status) != 0 || status.st_uid != owner ||
        !S_ISREG(status.st_mode) || (status.st_mode & 0022) != 0 || status.st_size > largestResolver) {
        return std::nullopt;
    }
    QByteArray bytes(static_cast<qsizetype>(status.st_size) + 1, Qt::Uninitialized);
    const ssize_t got = ::read(file.get(), bytes.data(), static_cast<size_t>(bytes.size()));
    if (got != status.st_size) {
        return std::nullopt;
    }
    bytes.truncate(got);
    // A byte-order mark is kept as a character: the helper judges the bytes as they are.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder(bytes);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

bool recognizesResolver(const std::optional<QString> &text)
{
    if (!text || *text == resolverContents) {
        return false;
    }
    const QList<QStringList> lines = wordedLines(*text);
    return lines.size() == 1 &&
           lines.front() == QStringList{QStringLiteral("nameserver"), QStringLiteral("127.0.0.1")};
}

bool ownsResolver(const QString &path, uid_t owner)
{
    return protectedResolver(path, owner) == resolverContents;
}

bool recognizesExistingResolver(const QString &path, uid_t owner)
{
    return recognizesResolver(protectedResolver(path, owner));
}

QStringList occupiedPorts(const ProbedPorts &ports)
{
    QStringList labels;
    for (const quint16 port : {ports.http, ports.https, ports.dns}) {
        if (tcpPortIsOccupied(port)) {
            labels.append(QString::number(port) + QStringLiteral("/TCP"));
        }
    }
    if (udpPortIsOccupied(ports.dns)) {
        labels.append(QString::number(ports.dns) + QStringLiteral("/UDP"));
    }
    return labels;
}

bool udpPortIsOccupied(quint16 port)
{
    const FileDescriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.isOpen()) {
        return true;
    }
    const timeval wait{0, udpAnswerWaitMilliseconds * 1000};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // An address query for marlo.test: identifier, recursion desired, one question, type A, class IN.
    static const char query[] = "\x4b\x49\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                                "\x05marlo\x04test\x00"
                                "\x00\x01\x00\x01";
    constexpr size_t queryLength = sizeof query - 1;
    static_assert(queryLength == 28);
    const sockaddr_in address = loopbackAddress(port);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::send(socket.get(), query, queryLength, 0) != static_cast<ssize_t>(queryLength)) {
        return errno != ECONNREFUSED;
    }
    char answer[4096];
    if (::recv(socket.get(), answer, sizeof answer, 0) < 0) {
        // Only the kernel's port-unreachable answer says the port is free; silence is not proof.
        return errno != ECONNREFUSED;
    }
    return true;
}

bool resolverServiceRuns(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    if (name.size() >= static_cast<qsizetype>(sizeof address.sun_path)) {
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.constData(), static_cast<size_t>(name.size()));
    const FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return socket.isOpen() &&
           ::connect(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
}

Snapshot inspect(bool helperEnabled, const QString &path, uid_t owner, const ProbedPorts &ports,
                 const QString &resolverService)
{
    const std::optional<QString> text = protectedResolver(path, owner);
    struct stat status = {};
    Snapshot snapshot{
        .ownsResolver = text == resolverContents,
        .recognizesResolver = recognizesResolver(text),
        .resolverExists = ::lstat(QFile::encodeName(path).constData(), &status) == 0,
        .resolverServiceRunning = resolverServiceRuns(resolverService),
    };
    if (!helperEnabled) {
        snapshot.occupiedPorts = occupiedPorts(ports);
    }
    return snapshot;
}

QCoro::Task<Snapshot> snapshot(bool helperEnabled, QString path, uid_t owner, ProbedPorts ports,
                               QString resolverService)
{
    // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
    auto work = [helperEnabled, path, owner, ports, resolverService] {
        return inspect(helperEnabled, path, owner, ports, resolverService);
    };
    const Snapshot found = co_await runInBackground(std::move(work));
    co_return found;
}

QStringList preflight(bool helperEnabled, bool replacingRecognizedResolver)
{
    return inspect(helperEnabled).issues(replacingRecognizedResolver);
}

} // namespace kiv::LocalRoutingSystem

#include "core/routing/LocalRoutingSystem.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include <QFile>
#include <QStringDecoder>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/FileDescriptor.h"
#include "core/routing/LoopbackAddress.h"

namespace kiv::LocalRoutingSystem {

namespace {

constexpr off_t largestResolver = 4096;
constexpr int udpAnswerWaitMilliseconds = 200;

/// Lines at every line end Unicode knows, empty lines dropped.
QStringList linesOf(const QString &text)
{
    QStringList lines;
    QString line;
    for (qsizetype index = 0; index < text.size(); ++index) {
        const char16_t unit = text[index].unicode();
        const bool isBreak = unit == u'\n' || unit == u'\r' || unit == u'\v' || unit == u'\f' ||
                             unit == 0x85 || unit == 0x2028 || unit == 0x2029;
        if (!isBreak) {
            line += text[index];
            continue;
        }
        if (!line.isEmpty()) {
            lines.append(line);
        }
        line.clear();
    }
    if (!line.isEmpty()) {
        lines.append(line);
    }
    return lines;
}

/// The words of each line that has any, comments after "#" dropped; the helper splits the same way.
QList<QStringList> wordedLines(const QString &text)
{
    QList<QStringList> result;
    for (const QString &line : linesOf(text)) {
        const QString content =
            line.left(line.indexOf(QLatin1Char('#')) < 0 ? line.size() : line.indexOf(QLatin1Char('#')));
        QStringList words;
        for (const QString &word : content.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            words.append(word.split(QLatin1Char('\t'), Qt::SkipEmptyParts));
        }
        if (!words.isEmpty()) {
            result.append(words);
        }
    }
    return result;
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
    struct stat status
    {};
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
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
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
    if (lines.size() != 3 || lines[0] != QStringList{QStringLiteral("[Resolve]")}) {
        return false;
    }
    bool localServer = false;
    bool testDomain = false;
    for (qsizetype index = 1; index < lines.size(); ++index) {
        if (lines[index].size() != 1) {
            return false;
        }
        const QString &setting = lines[index].front();
        if (setting == QLatin1String("DNS=127.0.0.1") || setting == QLatin1String("DNS=127.0.0.1:53")) {
            localServer = true;
        } else if (setting == QLatin1String("Domains=~test")) {
            testDomain = true;
        }
    }
    return localServer && testDomain;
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

Snapshot inspect(bool helperEnabled, const QString &path, uid_t owner, const ProbedPorts &ports)
{
    const std::optional<QString> text = protectedResolver(path, owner);
    struct stat status
    {};
    Snapshot snapshot{
        .ownsResolver = text == resolverContents,
        .recognizesResolver = recognizesResolver(text),
        .resolverExists = ::lstat(QFile::encodeName(path).constData(), &status) == 0,
    };
    if (!helperEnabled) {
        snapshot.occupiedPorts = occupiedPorts(ports);
    }
    return snapshot;
}

QCoro::Task<Snapshot> snapshot(bool helperEnabled, QString path, uid_t owner, ProbedPorts ports)
{
    // A named work item: g++ 12 destroys a lambda temporary inside a co_await expression twice.
    auto work = [helperEnabled, path, owner, ports] { return inspect(helperEnabled, path, owner, ports); };
    const Snapshot found = co_await runInBackground(std::move(work));
    co_return found;
}

QStringList preflight(bool helperEnabled, bool replacingRecognizedResolver)
{
    return inspect(helperEnabled).issues(replacingRecognizedResolver);
}

} // namespace kiv::LocalRoutingSystem

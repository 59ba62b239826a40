#include "core/inspector/InspectorCaptureRequest.h"

#include <cctype>
#include <map>

#include <QList>
#include <QMessageAuthenticationCode>
#include <QStringDecoder>
#include <QStringList>
#include <nlohmann/json.hpp>

#include "core/foundation/TextTrim.h"
#include "core/inspector/InspectorDumpLimits.h"

namespace kiv::InspectorCaptureRequest {

namespace {

constexpr qsizetype headerLimit = 8'192;
constexpr qsizetype bufferLimit = headerLimit + maximumBody;
constexpr int bodyDepth = 32;

Rejected rejected(int status, const char *reason)
{
    return Rejected{status, QString::fromLatin1(reason)};
}

bool isBlank(QChar character)
{
    // Horizontal white space: spaces, tabs and the other separators of a line, never a line break.
    return character == QLatin1Char('\t') || character.category() == QChar::Separator_Space;
}

bool isJsonContentType(const QString &value)
{
    for (const QStringView piece : QStringView(value).split(QLatin1Char(';'))) {
        if (piece.isEmpty()) {
            continue;
        }
        return trimmedBy(piece, isBlank).toLower() == QLatin1String("application/json");
    }
    return false;
}

/// The announced body length; none when it is not a positive decimal number of digits only.
std::optional<qint64> contentLength(const QString &value)
{
    if (value.isEmpty()) {
        return std::nullopt;
    }
    qsizetype firstSignificant = -1;
    for (qsizetype index = 0; index < value.size(); ++index) {
        const QChar character = value.at(index);
        if (character < QLatin1Char('0') || character > QLatin1Char('9')) {
            return std::nullopt;
        }
        if (firstSignificant < 0 && character != QLatin1Char('0')) {
            firstSignificant = index;
        }
    }
    if (firstSignificant < 0) {
        return std::nullopt;
    }
    // Leading zeros are allowed; a number too long for 64 bits is simply too large.
    if (value.size() - firstSignificant > 18) {
        return maximumBody + 1;
    }
    return value.sliced(firstSignificant).toLongLong();
}

/// The event in `body`, which the headers announced as `length` bytes.
Result eventIn(QByteArrayView body, qint64 length)
{
    if (body.size() < length) {
        return Incomplete{};
    }
    if (body.size() > length) {
        return rejected(400, "Unexpected trailing data");
    }
    if (!InspectorDumpLimits::validJSON(body, bodyDepth)) {
        return rejected(400, "Event exceeds nesting or value-count limits");
    }
    try {
        InspectorEventPayload payload =
            nlohmann::ordered_json::parse(body.begin(), body.end()).get<InspectorEventPayload>();
        InspectorDumpLimits::validate(payload);
        return payload;
    } catch (const std::exception &) {
        return rejected(400, "Invalid event");
    }
}

/// A nonce of 32 to 128 lower-case or upper-case hex digits.
bool isNonce(QByteArrayView text)
{
    if (text.size() < 32 || text.size() > 128) {
        return false;
    }
    for (const char character : text) {
        if (!std::isxdigit(static_cast<unsigned char>(character))) {
            return false;
        }
    }
    return true;
}

constexpr QByteArrayView proofLinePrefix = "GET /proof?nonce=";

/// The challenge whose headers end at `headerEnd`: a request line, headers without a body or an
/// origin (a web page could ask, and must not).
Result proofRequestIn(const QStringList &lines, qsizetype headerEnd)
{
    const QByteArray line = lines.front().toLatin1();
    const qsizetype space = line.indexOf(' ', proofLinePrefix.size());
    if (space < 0 ||
        !isNonce(QByteArrayView(line).sliced(proofLinePrefix.size(), space - proofLinePrefix.size()))) {
        return rejected(400, "Invalid proof request");
    }
    const QByteArrayView version = QByteArrayView(line).sliced(space + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        return rejected(400, "Invalid proof request");
    }
    for (qsizetype index = 1; index < lines.size(); ++index) {
        const QString name = lines.at(index).section(QLatin1Char(':'), 0, 0).trimmed().toLower();
        if (name == QLatin1String("origin")) {
            return rejected(403, "Browser requests are not accepted");
        }
        if (name == QLatin1String("content-length") || name == QLatin1String("transfer-encoding")) {
            return rejected(400, "Invalid proof request");
        }
    }
    return ProofRequest{line.sliced(proofLinePrefix.size(), space - proofLinePrefix.size()), headerEnd + 4};
}

} // namespace

QByteArray proof(const QString &token, quint16 port, const QByteArray &nonce)
{
    return QMessageAuthenticationCode::hash("kiv-capture-proof " + QByteArray::number(port) + ' ' + nonce,
                                            token.toUtf8(), QCryptographicHash::Sha256)
        .toHex();
}

QByteArray proofReply(const QByteArray &proof)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
           QByteArray::number(proof.size()) + "\r\n\r\n" + proof;
}

Result parse(const QByteArray &buffer, const QString &token)
{
    if (buffer.size() > bufferLimit) {
        return rejected(413, "Event too large");
    }
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        if (buffer.size() > headerLimit) {
            return rejected(431, "Headers too large");
        }
        return Incomplete{};
    }
    if (headerEnd >= headerLimit) {
        return rejected(400, "Invalid headers");
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString headerBlock = decoder.decode(QByteArrayView(buffer).first(headerEnd));
    if (decoder.hasError()) {
        return rejected(400, "Invalid headers");
    }
    const QStringList lines = headerBlock.split(QStringLiteral("\r\n"));
    if (buffer.startsWith(proofLinePrefix)) {
        return proofRequestIn(lines, headerEnd);
    }
    if (lines.front() != QLatin1String("POST /events HTTP/1.1") &&
        lines.front() != QLatin1String("POST /events HTTP/1.0")) {
        return rejected(404, "POST /events required");
    }
    std::map<QString, QString> headers;
    for (qsizetype index = 1; index < lines.size(); ++index) {
        const QString &line = lines.at(index);
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        if (colon < 0 || line.startsWith(QLatin1Char(' ')) || line.startsWith(QLatin1Char('\t'))) {
            return rejected(400, "Invalid header");
        }
        const QString name = line.first(colon).toLower();
        if (!headers.emplace(name, trimmedBy(QStringView(line).sliced(colon + 1), isBlank)).second) {
            return rejected(400, "Duplicate header");
        }
    }
    const auto header = [&headers](const char *name) -> const QString * {
        const auto found = headers.find(QString::fromLatin1(name));
        return found == headers.end() ? nullptr : &found->second;
    };
    if (header("origin")) {
        return rejected(403, "Browser requests are not accepted");
    }
    const QString *sentToken = header("x-kiv-token");
    if (!sentToken || token.isEmpty() || *sentToken != token) {
        return rejected(401, "Invalid capture token");
    }
    if (header("transfer-encoding")) {
        return rejected(400, "Content-Length required");
    }
    const QString *contentType = header("content-type");
    if (!contentType || !isJsonContentType(*contentType)) {
        return rejected(415, "JSON required");
    }
    const QString *lengthText = header("content-length");
    const std::optional<qint64> length = lengthText ? contentLength(*lengthText) : std::nullopt;
    if (!length) {
        return rejected(400, "Content-Length required");
    }
    if (*length > maximumBody) {
        return rejected(413, "Event too large");
    }
    return eventIn(QByteArrayView(buffer).sliced(headerEnd + 4), *length);
}

QByteArray reply(int status, const QString &reason)
{
    const QByteArray body = "{\"status\":" + QByteArray::number(status) + '}';
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason.toUtf8() +
           "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

} // namespace kiv::InspectorCaptureRequest

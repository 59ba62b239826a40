#include "core/routing/LocalDNSMessage.h"

#include <cstring>
#include <string_view>

#include "core/routing/LocalDNSHostSet.h"

namespace kiv {

namespace {

constexpr quint16 typeAddress = 1;
constexpr quint16 typeAny = 255;
constexpr quint16 typeOpt = 41;
constexpr quint16 classInternet = 1;

constexpr uchar codeNoError = 0;
constexpr uchar codeNameError = 3;
constexpr uchar codeRefused = 5;

constexpr int largestLabel = 63;
// Every label's length byte plus its bytes; with the closing zero byte the name fits in 255.
constexpr int largestNameLength = 254;

// The one answer record: a pointer to the question's name at offset 12, type A, class IN,
// TTL 1 second (names come and go as sites start and stop), 4 bytes of 127.0.0.1.
constexpr uchar loopbackRecord[] = {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,
                                    0x00, 0x01, 0x00, 0x04, 0x7F, 0x00, 0x00, 0x01};

static_assert(LocalDNSMessage::largestResponse ==
              LocalDNSMessage::smallestQuery + largestNameLength + 1 + 4 + qsizetype(sizeof loopbackRecord));

quint16 readWord(const uchar *bytes, qsizetype at)
{
    return static_cast<quint16>(bytes[at] << 8 | bytes[at + 1]);
}

void writeWord(char *bytes, qsizetype at, quint16 value)
{
    bytes[at] = static_cast<char>(value >> 8);
    bytes[at + 1] = static_cast<char>(value & 0xFF);
}

/// Where a parsed question ends and what it asks for.
struct Question
{
    qsizetype end = 0; // offset just after QCLASS
    quint16 type = 0;
    quint16 klass = 0;
};

/// Reads the question name at offset 12 into `name` (lower-cased, labels joined by dots) and the
/// type and class behind it. Nothing when the name is not plain labels of printable ASCII or the
/// message ends inside the question. `name` must hold `largestNameLength` bytes.
std::optional<Question> readQuestion(const uchar *bytes, qsizetype size, char *name, qsizetype &nameLength)
{
    qsizetype at = LocalDNSMessage::smallestQuery;
    int encodedLength = 0;
    nameLength = 0;
    for (;;) {
        if (at >= size) {
            return std::nullopt;
        }
        const int length = bytes[at];
        if (length == 0) {
            break;
        }
        // A length byte above 63 is either invalid or a compression pointer; a query has no
        // earlier name to point to, so both are refused and no pointer is ever followed.
        if (length > largestLabel || at + 1 + length > size) {
            return std::nullopt;
        }
        encodedLength += length + 1;
        if (encodedLength > largestNameLength) {
            return std::nullopt;
        }
        if (nameLength > 0) {
            name[nameLength++] = '.';
        }
        for (int index = 1; index <= length; ++index) {
            const uchar byte = bytes[at + index];
            if (byte < 0x21 || byte > 0x7E) {
                return std::nullopt;
            }
            name[nameLength++] = static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte);
        }
        at += 1 + length;
    }
    if (encodedLength == 0) {
        return std::nullopt;
    }
    const qsizetype afterName = at + 1;
    if (size - afterName < 4) {
        return std::nullopt;
    }
    return Question{
        .end = afterName + 4,
        .type = readWord(bytes, afterName),
        .klass = readWord(bytes, afterName + 2),
    };
}

/// True when the message ends exactly with the question, or with one EDNS OPT record behind it
/// when the header announces one additional record.
bool hasOnlyAllowedAdditional(const uchar *bytes, qsizetype size, qsizetype questionEnd, quint16 additional)
{
    if (additional == 0) {
        return size == questionEnd;
    }
    // Root owner name, TYPE, CLASS, TTL and RDLENGTH: 11 bytes, then RDLENGTH bytes of data.
    constexpr qsizetype optFixedSize = 11;
    if (size < questionEnd + optFixedSize || bytes[questionEnd] != 0 ||
        readWord(bytes, questionEnd + 1) != typeOpt) {
        return false;
    }
    return size == questionEnd + optFixedSize + readWord(bytes, questionEnd + 9);
}

} // namespace

std::optional<QByteArray> LocalDNSMessage::response(QByteArrayView query, const LocalDNSHostSet &hosts)
{
    QByteArray answer(largestResponse, Qt::Uninitialized);
    const std::optional<qsizetype> length = writeResponse(query, hosts, answer.data());
    if (!length) {
        return std::nullopt;
    }
    answer.truncate(*length);
    return answer;
}

std::optional<qsizetype> LocalDNSMessage::writeResponse(QByteArrayView query, const LocalDNSHostSet &hosts,
                                                        char *answer)
{
    const qsizetype size = query.size();
    if (size < smallestQuery || size > largestQuery) {
        return std::nullopt;
    }
    const auto *bytes = reinterpret_cast<const uchar *>(query.data());
    // Byte 2 at most 7: not a response, standard query opcode; AA, TC and RD may be anything.
    const quint16 additional = readWord(bytes, 10);
    if (bytes[2] > 7 || readWord(bytes, 4) != 1 || readWord(bytes, 6) != 0 || readWord(bytes, 8) != 0 ||
        additional > 1) {
        return std::nullopt;
    }
    char nameBuffer[largestNameLength];
    qsizetype nameLength = 0;
    const std::optional<Question> question = readQuestion(bytes, size, nameBuffer, nameLength);
    if (!question || !hasOnlyAllowedAdditional(bytes, size, question->end, additional)) {
        return std::nullopt;
    }

    const std::string_view name(nameBuffer, static_cast<size_t>(nameLength));
    uchar code = codeRefused;
    bool givesAddress = false;
    if (name.ends_with(".test")) {
        if (!hosts.contains(name)) {
            code = question->klass == classInternet ? codeNameError : codeRefused;
        } else if (question->klass == classInternet) {
            code = codeNoError;
            givesAddress = question->type == typeAddress || question->type == typeAny;
        }
    }

    // Every byte of the query that the answer needs is read before the first write, and the
    // question keeps its offset, so the answer can overwrite the query.
    const uchar flags = static_cast<uchar>(0x84 | (bytes[2] & 0x01)); // QR, AA and the query's RD
    const qsizetype questionSize = question->end - smallestQuery;
    answer[0] = static_cast<char>(bytes[0]);
    answer[1] = static_cast<char>(bytes[1]);
    answer[2] = static_cast<char>(flags);
    answer[3] = static_cast<char>(code); // RA 0: no recursion here
    writeWord(answer, 4, 1);
    writeWord(answer, 6, givesAddress ? 1 : 0);
    writeWord(answer, 8, 0);
    writeWord(answer, 10, 0);
    if (answer != query.data()) {
        std::memcpy(answer + smallestQuery, bytes + smallestQuery, static_cast<size_t>(questionSize));
    }
    qsizetype length = smallestQuery + questionSize;
    if (givesAddress) {
        std::memcpy(answer + length, loopbackRecord, sizeof loopbackRecord);
        length += qsizetype(sizeof loopbackRecord);
    }
    return length;
}

} // namespace kiv

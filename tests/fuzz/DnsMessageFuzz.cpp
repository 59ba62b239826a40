// Feeds arbitrary bytes to the local DNS server's query parser. Beyond never reading outside the
// input (the sanitizers watch that), every answer must be a reply to the very query it came from
// and no larger than the question plus its one record, and the answer written over the query in
// its own buffer (as the server answers datagrams) must be the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <QByteArray>
#include <QSet>
#include <QString>

#include "core/routing/LocalDNSHostSet.h"
#include "core/routing/LocalDNSMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const kiv::LocalDNSHostSet hosts(
        QSet<QString>{QStringLiteral("blog.test"), QStringLiteral("shop.test")});
    const QByteArrayView query(data, static_cast<qsizetype>(size));
    const std::optional<QByteArray> answer = kiv::LocalDNSMessage::response(query, hosts);
    QByteArray buffer(std::max(query.size(), kiv::LocalDNSMessage::largestResponse), '\0');
    if (size > 0) {
        std::memcpy(buffer.data(), data, size);
    }
    const std::optional<qsizetype> inPlace = kiv::LocalDNSMessage::writeResponse(
        QByteArrayView(buffer.constData(), query.size()), hosts, buffer.data());
    if (inPlace.has_value() != answer.has_value() || (answer && buffer.first(*inPlace) != *answer)) {
        std::abort();
    }
    if (!answer) {
        return 0;
    }
    const bool sameId = answer->size() >= 12 && answer->at(0) == query.at(0) && answer->at(1) == query.at(1);
    const bool isReply = (static_cast<std::uint8_t>(answer->at(2)) & 0xFE) == 0x84;
    if (!sameId || !isReply || answer->size() > query.size() + 16) {
        std::abort();
    }
    // A reply is never taken for a query, so two servers can never answer each other for ever.
    if (kiv::LocalDNSMessage::response(*answer, hosts)) {
        std::abort();
    }
    return 0;
}

#pragma once

#include <optional>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <qcoro/qcorotask.h>

namespace kiv {

class LocalDNSHostSet;

/// The wire side of the local DNS server: which queries it accepts and what it answers. The
/// server is authoritative for its `.test` host set, gives each of those names 127.0.0.1 and
/// never recurses or forwards.
class LocalDNSMessage final
{
public:
    LocalDNSMessage() = delete;

    /// Queries outside these bounds are never accepted.
    static constexpr qsizetype smallestQuery = 12;
    static constexpr qsizetype largestQuery = 4096;
    /// No answer is longer: the header, the longest question (a 255-byte name, its type and
    /// class) and the one address record.
    static constexpr qsizetype largestResponse = 12 + 255 + 4 + 16;

    /// The complete answer to `query`, or nothing when the query is not one standard question
    /// (with at most an EDNS OPT record behind it) that the server will answer; the caller then
    /// drops the query without a reply. Pure, reads only inside `query`, and allocates only the
    /// answer, which is at most the question plus 28 bytes.
    static std::optional<QByteArray> response(QByteArrayView query, const LocalDNSHostSet &hosts);

    /// The same answer as `response`, written into `answer` instead, which holds at least
    /// `largestResponse` bytes and may be the very bytes of `query` (the answer then replaces the
    /// query in its buffer). Returns the answer's length, or nothing when the query is dropped;
    /// `answer` may then hold anything. Allocates nothing, so a server can answer a burst in the
    /// buffers it received it in.
    static std::optional<qsizetype> writeResponse(QByteArrayView query, const LocalDNSHostSet &hosts,
                                                  char *answer);

    /// Asks the DNS server on 127.0.0.1 at `port` once, over UDP, for the address of `host`:
    /// true only when it answers with 127.0.0.1 within 0.4 seconds. Never throws; the socket work
    /// runs on a pool thread.
    static QCoro::Task<bool> probe(QString host, quint16 port);
};

} // namespace kiv

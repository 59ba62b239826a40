#pragma once

#include <variant>

#include <QByteArray>
#include <QString>

#include "core/inspector/InspectorEventPayload.h"

namespace kiv {

/// The requests the event receiver accepts: `POST /events` with the capture token and a JSON
/// body, and before it, on the same connection, `GET /proof?nonce=HEX`, which a sender asks so
/// that it hands its token and event only to a listener that holds the token too. The parser
/// keeps no state; a connection calls it again with everything received so far after each read,
/// so the cheap limits come first and the body is looked at only when complete.
namespace InspectorCaptureRequest {

inline constexpr qsizetype maximumBody = 256'000;

struct Rejected
{
    int status = 400;
    QString reason;
    friend bool operator==(const Rejected &, const Rejected &) = default;
};
struct Incomplete
{
    friend bool operator==(const Incomplete &, const Incomplete &) = default;
};
/// A sender's challenge: the nonce it chose, and how many bytes of the buffer the request took.
struct ProofRequest
{
    QByteArray nonce;
    qsizetype length = 0;
    friend bool operator==(const ProofRequest &, const ProofRequest &) = default;
};
using Result = std::variant<Rejected, InspectorEventPayload, Incomplete, ProofRequest>;

Result parse(const QByteArray &buffer, const QString &token);

/// What the receiver listening on `port` answers to `nonce`: the hex HMAC-SHA256, keyed with
/// the token, of "kiv-capture-proof PORT NONCE". The port is in it so that an answer relayed
/// from a receiver on another port proves nothing.
QByteArray proof(const QString &token, quint16 port, const QByteArray &nonce);

/// The reply to a challenge, after which the connection stays open for the event.
QByteArray proofReply(const QByteArray &proof);

/// The reply bytes for a status and reason: a JSON body holding the status, then the
/// connection closes.
QByteArray reply(int status, const QString &reason);

} // namespace InspectorCaptureRequest

} // namespace kiv

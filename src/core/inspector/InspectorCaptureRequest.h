#pragma once

#include <variant>

#include <QByteArray>
#include <QString>

#include "core/inspector/InspectorEventPayload.h"

namespace kiv {

/// The one request the event receiver accepts: `POST /events` with the capture token and a JSON
/// body. The parser keeps no state; a connection calls it again with everything received so far
/// after each read, so the cheap limits come first and the body is looked at only when complete.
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
using Result = std::variant<Rejected, InspectorEventPayload, Incomplete>;

Result parse(const QByteArray &buffer, const QString &token);

/// The reply bytes for a status and reason: a JSON body holding the status, then the
/// connection closes.
QByteArray reply(int status, const QString &reason);

} // namespace InspectorCaptureRequest

} // namespace kiv

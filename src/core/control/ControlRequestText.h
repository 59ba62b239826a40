#pragma once

#include <optional>

#include <QString>

class QUuid;

namespace kiv {

namespace front {
struct ControlRequest;
}

/// A request's argument `key`, or nothing when the request has none.
std::optional<QString> requestArgument(const front::ControlRequest &request, const char *key);

/// An identifier as every reply writes it: upper case, without braces.
QString controlIdText(const QUuid &id);

/// Every word refuses with this once the app has begun to quit.
QString shuttingDownMessage();

} // namespace kiv

#include "core/control/ControlRequestText.h"

#include <QUuid>

#include "controlwire/ControlMessages.h"

namespace kiv {

std::optional<QString> requestArgument(const front::ControlRequest &request, const char *key)
{
    const auto found = request.arguments.find(key);
    if (found == request.arguments.end()) {
        return std::nullopt;
    }
    return QString::fromStdString(found->second);
}

QString controlIdText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

QString shuttingDownMessage()
{
    return QStringLiteral("KIV is shutting down.");
}

} // namespace kiv

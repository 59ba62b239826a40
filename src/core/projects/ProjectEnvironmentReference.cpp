#include "core/projects/ProjectEnvironmentReference.h"

#include <QStringList>

namespace kiv {

std::optional<ProjectEnvironmentReference> ProjectEnvironmentReference::parse(const QString &value)
{
    static const QString prefix = QStringLiteral("${services.");
    if (!value.startsWith(prefix) || !value.endsWith(QLatin1Char('}')) || value.size() < prefix.size() + 1) {
        return std::nullopt;
    }
    const QString inner = value.mid(prefix.size(), value.size() - prefix.size() - 1);
    const QStringList pieces = inner.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    if (pieces.size() != 2) {
        return std::nullopt;
    }
    return ProjectEnvironmentReference{pieces[0], pieces[1]};
}

} // namespace kiv

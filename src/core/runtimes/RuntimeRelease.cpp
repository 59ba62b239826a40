#include "core/runtimes/RuntimeRelease.h"

#include <QStringList>

#include "core/runtimes/PHPRuntimeVersion.h"

namespace kiv {

QString RuntimeRelease::releaseLine(RuntimeFamily family, const QString &version)
{
    const QStringList pieces = version.split(u'.', Qt::SkipEmptyParts);
    const qsizetype kept = family == RuntimeFamily::php ? 2 : 1;
    return pieces.mid(0, kept).join(u'.');
}

QString RuntimeRelease::id() const
{
    return rawValue(family) + u'-' + installIdentifier;
}

bool RuntimeRelease::isPrerelease() const
{
    return isPrereleaseVersion(family, version);
}

std::optional<QString> RuntimeRelease::prereleaseLabel() const
{
    if (family != RuntimeFamily::php) {
        return std::nullopt;
    }
    const std::optional<PHPRuntimeVersion> parsed = PHPRuntimeVersion::parse(version);
    return parsed ? parsed->prereleaseLabel() : std::nullopt;
}

bool RuntimeRelease::isEndOfLife() const
{
    return family == RuntimeFamily::node && label == QLatin1StringView("End of life");
}

} // namespace kiv

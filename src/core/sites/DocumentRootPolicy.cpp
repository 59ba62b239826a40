#include "core/sites/DocumentRootPolicy.h"

#include <algorithm>

#include <QStringList>

#include "core/foundation/CanonicalPath.h"
#include "core/foundation/KIVError.h"

namespace kiv::DocumentRootPolicy {

QString refusal()
{
    return QStringLiteral("Choose a document root outside hidden folders: KIV never serves a folder whose "
                          "name begins with a dot, such as .git, or a folder that holds keys.");
}

bool isHidden(const QString &relative)
{
    const QStringList parts = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return std::any_of(parts.begin(), parts.end(), [](const QString &part) {
        return part.startsWith(QLatin1Char('.')) && part != QLatin1String(".");
    });
}

void validate(const QString &project, const QString &documentRoot)
{
    const bool absolute = documentRoot.startsWith(QLatin1Char('/'));
    if (!absolute && isHidden(documentRoot)) {
        throw KIVError(refusal());
    }
    const QString base = resolvedPath(project);
    const QString folder = resolvedPath(absolute ? documentRoot : project + QLatin1Char('/') + documentRoot);
    // Outside the project is the caller's own refusal; here only what lies below it.
    if (folder.startsWith(base + QLatin1Char('/')) && isHidden(folder.mid(base.size() + 1))) {
        throw KIVError(refusal());
    }
}

} // namespace kiv::DocumentRootPolicy

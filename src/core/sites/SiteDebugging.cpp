#include "core/sites/SiteDebugging.h"

#include <QFileInfo>

#include "core/sites/Site.h"

namespace kiv::SiteDebugging {

namespace {

bool hasManual(const Site &site)
{
    return site.debugEnabled || site.profileEnabled;
}

const QString automaticRefusal = QStringLiteral(
    "Turn off manual debugging, profiling and SPX before enabling automatic request debugging.");
const QString manualRefusal = QStringLiteral(
    "Turn off SPX and automatic request debugging before enabling manual debugging or profiling.");
const QString spxRefusal = QStringLiteral("Turn off Xdebug before enabling SPX.");

} // namespace

std::optional<QString> refusal(const Site &before, const Site &after)
{
    const bool manual = hasManual(after);
    const bool xdebug = manual || after.automaticDebugging;
    if (after.automaticDebugging && !before.automaticDebugging && (manual || after.spxEnabled)) {
        return automaticRefusal;
    }
    if (manual && !hasManual(before) && (after.spxEnabled || after.automaticDebugging)) {
        return manualRefusal;
    }
    if (after.spxEnabled && xdebug) {
        return spxRefusal;
    }
    // Automatic and manual debugging both on, neither just switched: a record written elsewhere.
    if (after.automaticDebugging && manual) {
        return automaticRefusal;
    }
    return std::nullopt;
}

bool isSameExtension(const std::optional<QString> &recorded, const QString &extension)
{
    if (!recorded) {
        return false;
    }
    const QString resolved = QFileInfo(*recorded).canonicalFilePath();
    return *recorded == extension ||
           (!resolved.isEmpty() && resolved == QFileInfo(extension).canonicalFilePath());
}

} // namespace kiv::SiteDebugging

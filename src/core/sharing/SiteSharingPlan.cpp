#include "core/sharing/SiteSharingPlan.h"

#include "core/foundation/KIVError.h"
#include "core/sharing/TunnelConfiguration.h"
#include "core/sites/Site.h"
#include "core/sites/SiteDiscovery.h"

namespace kiv::SiteSharingPlan {

namespace {

QString trimmedHyphens(QString text)
{
    while (text.startsWith(QLatin1Char('-'))) {
        text.remove(0, 1);
    }
    while (text.endsWith(QLatin1Char('-'))) {
        text.chop(1);
    }
    return text;
}

/// Accents and width dropped: compatibility decomposition, then no combining marks.
QString folded(const QString &name)
{
    QString result;
    for (const QChar c : name.normalized(QString::NormalizationForm_KD)) {
        if (c.category() != QChar::Mark_NonSpacing) {
            result.append(c);
        }
    }
    return result;
}

} // namespace

QString suggestedTunnelName(const Site &site)
{
    QString middle = trimmedHyphens(SiteDiscovery::slug(site.name).left(42));
    if (middle.isEmpty()) {
        middle = QStringLiteral("site");
    }
    return QStringLiteral("kiv-") + middle + QLatin1Char('-') +
           site.id.toString(QUuid::WithoutBraces).toLower().left(8);
}

QString suggestedSubdomain(const Site &site)
{
    const QString slug = trimmedHyphens(SiteDiscovery::slug(folded(site.name)));
    return slug.isEmpty() ? QStringLiteral("site") : slug;
}

QString hostname(const QString &text)
{
    const QString normalized = SiteDiscovery::normalizedHost(text.trimmed(), false, false);
    TunnelConfiguration::validateHostname(normalized);
    return normalized;
}

QString hostname(const QString &typed, const QString &domain)
{
    const QString parent = hostname(domain);
    const QString text = typed.trimmed();
    if (text.isEmpty()) {
        throw KIVError(QStringLiteral("Enter a subdomain, such as preview."));
    }
    if (!text.contains(QLatin1Char('.'))) {
        return hostname(text + QLatin1Char('.') + parent);
    }
    const QString full = hostname(text);
    const std::optional<QString> part = subdomain(full, parent);
    if (!part || part->isEmpty()) {
        throw KIVError(QStringLiteral("Enter a subdomain or a hostname ending in .") + parent +
                       QLatin1Char('.'));
    }
    return full;
}

std::optional<QString> subdomain(const QString &text, const QString &domain)
{
    QString host;
    QString parent;
    try {
        host = hostname(text);
        parent = hostname(domain);
    } catch (const KIVError &) {
        return std::nullopt;
    }
    if (host == parent) {
        return QString();
    }
    const QString ending = QLatin1Char('.') + parent;
    if (host.endsWith(ending)) {
        return host.left(host.size() - ending.size());
    }
    return std::nullopt;
}

std::vector<TunnelRoute> adding(const QUuid &siteID, const QString &text, std::vector<TunnelRoute> routes)
{
    const QString normalized = hostname(text);
    for (TunnelRoute &route : routes) {
        if (hostname(route.hostname) != normalized) {
            continue;
        }
        if (route.siteID != siteID) {
            throw KIVError(
                QStringLiteral("This hostname is saved for another site. Choose a different hostname or "
                               "edit its saved routes in Sharing."));
        }
        route.hostname = normalized;
        return routes;
    }
    if (routes.size() >= 100) {
        throw KIVError(
            QStringLiteral("This tunnel already has 100 saved routes. Choose another tunnel or remove a "
                           "route in Sharing."));
    }
    routes.push_back(TunnelRoute{QUuid::createUuid(), siteID, normalized});
    return routes;
}

} // namespace kiv::SiteSharingPlan

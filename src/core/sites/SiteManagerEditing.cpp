// Validating, updating and removing sites.
#include "core/sites/SiteManager.h"

#include <unistd.h>

#include <algorithm>

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>

#include <qcoro/qcorofuture.h>

#include "core/foundation/CanonicalPath.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/PerceivedText.h"
#include "core/serving/SiteLaunchSupport.h"
#include "core/sites/DocumentRootPolicy.h"
#include "core/sites/ProjectFolderPolicy.h"
#include "core/sites/SiteDebugging.h"
#include "core/sites/SiteRegistryWrite.h"
#include "core/sites/StateRollback.h"

namespace kiv {

namespace {

constexpr qsizetype maximumAliases = 50;

/// The sites the debugging tools work on.
bool isPHP(const Site &site)
{
    return site.kind == SiteKind::laravel || site.kind == SiteKind::php;
}

bool isUserPort(std::int64_t port)
{
    return port >= 1024 && port <= 65535;
}

bool isFrontController(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("\\A[a-zA-Z0-9_-]+\\.php\\z"));
    return pattern.match(name).hasMatch();
}

bool isValidName(const QString &name)
{
    return !name.trimmed().isEmpty() && PerceivedText::length(name) <= maximumSiteNameLength &&
           !PerceivedText::hasControlCharacter(name);
}

bool areValidAliases(const Site &site)
{
    QStringList distinct = site.aliases;
    if (site.aliases.size() > maximumAliases || distinct.removeDuplicates() != 0) {
        return false;
    }
    const QString preferred = site.preferredHostname();
    return std::all_of(site.aliases.begin(), site.aliases.end(), [&preferred](const QString &alias) {
        return SiteDiscovery::validHost(alias, false) && alias.endsWith(QLatin1String(".test")) &&
               alias != preferred;
    });
}

bool sharesAny(const QStringList &names, const QStringList &others)
{
    return std::any_of(names.begin(), names.end(),
                       [&others](const QString &name) { return others.contains(name); });
}

/// Aliases of either site must not be among the other's names; two preferred names may match.
/// `names` is `site.hostnames()`, worked out once for a check against every other site.
bool sharesHostnames(const Site &site, const QStringList &names, const Site &other)
{
    if (std::any_of(site.aliases.begin(), site.aliases.end(),
                    [&other](const QString &alias) { return other.hasHostname(alias); })) {
        return true;
    }
    return !other.aliases.isEmpty() && sharesAny(names, other.aliases);
}

/// Whether `site`'s preferred name could be `preferred`, told without working that name out,
/// which for every site of a large registry would hold the window: an ASCII name gives its
/// letters and digits, in order and in lower case (the first of them when the label is cut),
/// joined by hyphens. Anything else is left to the exact comparison.
bool mayPrefer(const Site &site, const QString &preferred)
{
    if (site.localHost.contains(QLatin1Char('.')) || !preferred.endsWith(QLatin1String(".test")) ||
        preferred.startsWith(QLatin1String("site-"))) {
        return true;
    }
    QString letters;
    for (const QChar character : site.name) {
        if (character.unicode() >= 0x80) {
            return true;
        }
        if (character.isLetterOrNumber()) {
            letters.append(character.toLower());
        }
    }
    qsizetype next = 0;
    for (const QChar character : QStringView(preferred).chopped(5)) {
        if (character == QLatin1Char('-')) {
            continue;
        }
        if (next == letters.size() || letters.at(next) != character) {
            return false;
        }
        ++next;
    }
    return true;
}

bool usesPort(const Site &site, std::int64_t port)
{
    return site.port == port || site.httpsPort == port;
}

} // namespace

void SiteManager::validate(const Site &site) const
{
    m_context.serving.normalizedHeaders(site.responseHeaders);
    SiteLaunchSupport::validateDirectory(QUrl::fromLocalFile(site.path));
    ProjectFolderPolicy::validate(absolutePath(site.path), KIVPaths::home());
    const QString documentRoot = canonicalPath(site.documentRoot());
    SiteLaunchSupport::validateDirectory(QUrl::fromLocalFile(documentRoot));
    const QString project = canonicalPath(site.path);
    if (documentRoot != project && !documentRoot.startsWith(project + QLatin1Char('/'))) {
        throw KIVError(QStringLiteral("The document root must be inside this project's folder."));
    }
    DocumentRootPolicy::validate(site.path, site.customDocumentRoot.value_or(documentRoot));
    if (!ProjectFolderPolicy::isAllowed(documentRoot, KIVPaths::home())) {
        throw KIVError(DocumentRootPolicy::refusal());
    }
    if (!isFrontController(site.frontController)) {
        throw KIVError(QStringLiteral("Use a PHP front controller filename, such as index.php or app.php."));
    }
    if (!isValidName(site.name)) {
        throw KIVError(QStringLiteral("Give this site a name."));
    }
    if (!areValidAliases(site)) {
        throw KIVError(
            QStringLiteral("Use distinct .test aliases, with no more than 50 per site. An alias must "
                           "differ from the primary hostname."));
    }
    const auto others = [this, &site](auto test) {
        return std::any_of(m_registry.sites.begin(), m_registry.sites.end(),
                           [&](const Site &other) { return other.id != site.id && test(other); });
    };
    const QStringList names = site.hostnames();
    if (others([&site, &names](const Site &other) { return sharesHostnames(site, names, other); })) {
        throw KIVError(QStringLiteral("A site already uses one of these hostnames or aliases."));
    }
    if (site.certificateSource == SiteCertificateSource::custom) {
        const QString preferred = site.preferredHostname();
        if (others([&preferred](const Site &other) {
                return mayPrefer(other, preferred) && other.preferredHostname() == preferred;
            })) {
            throw KIVError(
                QStringLiteral("Give this site a unique .test hostname before using a custom "
                               "certificate. Automatic name suffixes may not match its certificate."));
        }
    }
    if (site.kind == SiteKind::proxy) {
        m_context.serving.checkProxyConfiguration(site);
    }
    if (!isUserPort(site.port)) {
        throw KIVError(QStringLiteral("Use a port between 1024 and 65535."));
    }
    if (const std::optional<QString> refused = debuggingRefusal(site)) {
        throw KIVError(*refused);
    }
    if (site.phpWorkers < 2 || site.phpWorkers > 32) {
        throw KIVError(QStringLiteral("Choose between 2 and 32 PHP-FPM workers."));
    }
    if (!SiteDiscovery::validHost(site.localHost, true)) {
        throw KIVError(
            QStringLiteral("Enter a valid local hostname, such as localhost or my-app.localhost."));
    }
    if (others([&site](const Site &other) { return usesPort(other, site.port); })) {
        throw KIVError(QStringLiteral("Another KIV site uses this port."));
    }
    if (site.httpsEnabled) {
        const bool valid = site.httpsPort && *site.httpsPort != site.port && isUserPort(*site.httpsPort) &&
                           !others([&site](const Site &other) { return usesPort(other, *site.httpsPort); });
        if (!valid) {
            throw KIVError(QStringLiteral("Choose an unused HTTPS port between 1024 and 65535."));
        }
    }
}

std::optional<QString> SiteManager::debuggingRefusal(const Site &updated) const
{
    const auto stored = std::find_if(m_registry.sites.begin(), m_registry.sites.end(),
                                     [&updated](const Site &other) { return other.id == updated.id; });
    Site before = stored != m_registry.sites.end() ? *stored : updated;
    if (stored == m_registry.sites.end()) {
        before.debugEnabled = before.profileEnabled = before.automaticDebugging = before.spxEnabled = false;
    }
    return SiteDebugging::refusal(before, updated);
}

bool SiteManager::usesXdebugExtension(const QString &extension) const
{
    return std::any_of(m_registry.sites.begin(), m_registry.sites.end(), [&extension](const Site &site) {
        const bool switchedOn = site.debugEnabled || site.profileEnabled || site.automaticDebugging;
        return isPHP(site) && switchedOn &&
               SiteDebugging::isSameExtension(site.debugExtensionPath, extension);
    });
}

bool SiteManager::usesSPXExtension(const QString &extension) const
{
    return std::any_of(m_registry.sites.begin(), m_registry.sites.end(), [&extension](const Site &site) {
        return isPHP(site) && site.spxEnabled &&
               SiteDebugging::isSameExtension(site.spxExtensionPath, extension);
    });
}

Site *SiteManager::findSite(const QUuid &id)
{
    const auto found = std::find_if(m_registry.sites.begin(), m_registry.sites.end(),
                                    [&id](const Site &existing) { return existing.id == id; });
    return found == m_registry.sites.end() ? nullptr : &*found;
}

Site SiteManager::updatedRecord(const Site &site)
{
    Site record = SiteDiscovery::normalizedHostnames(site);
    record.responseHeaders = m_context.serving.normalizedHeaders(record.responseHeaders);
    if (!findSite(site.id)) {
        throw KIVError(QStringLiteral("This site is no longer linked."));
    }
    const SiteState::Phase phase = state(site).phase();
    if (phase == SiteState::Phase::running || phase == SiteState::Phase::starting) {
        throw KIVError(QStringLiteral("Stop this site before changing its configuration."));
    }
    validate(record);
    return record;
}

void SiteManager::finishUpdate(const Site &record, const QString &previousPath)
{
    if (record.path != previousPath) {
        const QString folder = canonicalPath(record.path);
        rememberProject(record, folder, SiteDiscovery::inspect(record.path));
    }
    Q_EMIT changed();
    Q_EMIT runningSitesChanged();
}

QCoro::Task<> SiteManager::updateInBackground(Site site)
{
    settleFinishedSave();
    const Site record = updatedRecord(site);
    requireSavable();
    co_await storeInBackground(record);
}

QCoro::Task<bool> SiteManager::storeInBackground(Site record)
{
    Site *found = findSite(record.id);
    if (!found) {
        // A start reports its state between the check and this; a removal may have answered it.
        throw KIVError(QStringLiteral("This site is no longer linked."));
    }
    Site previous = std::exchange(*found, record);
    const QString previousPath = previous.path;
    // Every later change is undone before this one, so the record is found again
    // by its identifier and put back whole.
    auto undo = [this, previous = std::move(previous)] {
        if (Site *stored = findSite(previous.id)) {
            *stored = previous;
        }
    };
    const bool saved = co_await saveInBackground(std::move(undo));
    if (!saved) {
        co_return false;
    }
    finishUpdate(record, previousPath);
    co_return true;
}

void SiteManager::unlink(const Site &given)
{
    // A copy: callers often pass an element of sites(), which the removal overwrites.
    const Site site = given;
    settlePendingSave();
    StateRollback rollback(m_registry.sites, m_registry.excludedPaths);
    std::erase_if(m_registry.sites, [&site](const Site &existing) { return existing.id == site.id; });
    m_registry.excludedPaths.insert(canonicalPath(site.path));
    save();
    rollback.commit();
    finishUnlink(site);
}

QCoro::Task<> SiteManager::unlinkInBackground(Site site)
{
    settleFinishedSave();
    requireSavable();
    // Every later change is undone before this one, so an undo puts the record
    // back where it was and takes out only the exclusion this removal added.
    std::optional<std::pair<std::size_t, Site>> removed;
    if (const Site *found = findSite(site.id)) {
        const auto index = static_cast<std::size_t>(found - m_registry.sites.data());
        removed.emplace(index, *found);
        m_registry.sites.erase(m_registry.sites.begin() + static_cast<std::ptrdiff_t>(index));
    }
    const QString excluded = canonicalPath(site.path);
    const bool newlyExcluded = m_registry.excludedPaths.insert(excluded).second;
    auto undo = [this, removed = std::move(removed), excluded, newlyExcluded] {
        if (newlyExcluded) {
            m_registry.excludedPaths.erase(excluded);
        }
        if (removed && !findSite(removed->second.id)) {
            const std::size_t index = std::min(removed->first, m_registry.sites.size());
            m_registry.sites.insert(m_registry.sites.begin() + static_cast<std::ptrdiff_t>(index),
                                    removed->second);
        }
    };
    const bool saved = co_await saveInBackground(std::move(undo));
    if (saved) {
        finishUnlink(site);
    }
}

void SiteManager::finishUnlink(const Site &site)
{
    stopProcesses(site, true, true);
    m_states.erase(site.id);
    m_resolvedSitePaths.erase(site.id);
    std::map<QString, SiteDriver> drivers = m_discoveredDrivers;
    drivers.erase(site.path);
    setDiscoveredDrivers(std::move(drivers));
    Q_EMIT changed();
}

void SiteManager::toggleFavorite(const Site &site)
{
    settlePendingSave();
    Site *found = findSite(site.id);
    if (!found) {
        return;
    }
    StateRollback rollback(found->isFavorite);
    found->isFavorite = !found->isFavorite;
    save();
    rollback.commit();
    Q_EMIT changed();
}

QCoro::Task<> SiteManager::toggleFavoriteInBackground(Site site)
{
    settleFinishedSave();
    Site *found = findSite(site.id);
    if (!found) {
        co_return;
    }
    requireSavable();
    const bool favorite = !found->isFavorite;
    found->isFavorite = favorite;
    // Every later change is undone before this one, so the record is found again
    // by its identifier and only its mark is put back.
    auto undo = [this, id = site.id, favorite] {
        if (Site *record = findSite(id)) {
            record->isFavorite = !favorite;
        }
    };
    const bool saved = co_await saveInBackground(std::move(undo));
    if (saved) {
        Q_EMIT changed();
    }
}

} // namespace kiv

#include "app/model/AppViewState.h"

#include <algorithm>
#include <utility>

#include "core/sites/Site.h"
#include "platform/defaults/UserDefaults.h"

namespace kiv {

namespace {

constexpr std::size_t activityLimit = 200;

const QString lastDestinationKey = QStringLiteral("lastDestination");
const QString lastSiteKey = QStringLiteral("lastSiteID");
const QString lastServiceKey = QStringLiteral("lastServiceID");

std::optional<QUuid> storedIdentifier(const UserDefaults &defaults, const QString &key)
{
    const std::optional<QVariant> stored = defaults.value(key);
    if (!stored) {
        return std::nullopt;
    }
    const QUuid parsed = QUuid::fromString(stored->toString());
    return parsed.isNull() ? std::nullopt : std::optional<QUuid>(parsed);
}

void storeIdentifier(UserDefaults &defaults, const QString &key, const std::optional<QUuid> &identifier)
{
    if (identifier) {
        defaults.setValue(key, identifier->toString(QUuid::WithoutBraces).toUpper());
    } else {
        defaults.remove(key);
    }
}

} // namespace

AppViewState::AppViewState(UserDefaults &defaults, QObject *parent)
    : QObject(parent)
    , m_defaults(defaults)
{}

void AppViewState::restoreSelections()
{
    const std::optional<QVariant> page = m_defaults.value(lastDestinationKey);
    setSelection(Destinations::fromTitle(page ? page->toString() : QString()).value_or(Destination::sites));
    setSelectedSiteID(storedIdentifier(m_defaults, lastSiteKey));
    setSelectedServiceID(storedIdentifier(m_defaults, lastServiceKey));
}

template <typename T> void AppViewState::assign(T &field, T value)
{
    if (field != value) {
        field = std::move(value);
        Q_EMIT changed();
    }
}

void AppViewState::setSelection(std::optional<Destination> selection)
{
    // Stored on every assignment, so a restored value is written back and an unreadable one goes.
    if (selection) {
        m_defaults.setValue(lastDestinationKey, Destinations::title(*selection));
    } else {
        m_defaults.remove(lastDestinationKey);
    }
    assign(m_selection, selection);
}

void AppViewState::setSelectedSiteID(std::optional<QUuid> site)
{
    storeIdentifier(m_defaults, lastSiteKey, site);
    assign(m_selectedSiteID, site);
}

void AppViewState::setSelectedServiceID(std::optional<QUuid> service)
{
    storeIdentifier(m_defaults, lastServiceKey, service);
    assign(m_selectedServiceID, service);
}

void AppViewState::repairSiteSelection(const std::vector<Site> &sites)
{
    const bool present =
        m_selectedSiteID && std::any_of(sites.begin(), sites.end(),
                                        [this](const Site &site) { return site.id == *m_selectedSiteID; });
    if (!present) {
        setSelectedSiteID(sites.empty() ? std::nullopt : std::optional<QUuid>(sites.front().id));
    }
}

void AppViewState::showLog(const QString &path)
{
    m_logToShow = path;
    setSelection(Destination::logs);
    Q_EMIT changed(); // the Logs page may be showing already
}

std::optional<QString> AppViewState::takeLogToShow()
{
    return std::exchange(m_logToShow, std::nullopt);
}

void AppViewState::setShowAddSite(bool shown)
{
    assign(m_showAddSite, shown);
}

void AppViewState::setShowAddService(bool shown)
{
    assign(m_showAddService, shown);
}

void AppViewState::setShowMigration(bool shown)
{
    assign(m_showMigration, shown);
}

void AppViewState::setShowLocalRoutingSetup(bool shown)
{
    assign(m_showLocalRoutingSetup, shown);
}

std::optional<QVariant> AppViewState::preference(const QString &key) const
{
    return m_defaults.value(key);
}

void AppViewState::setPreference(const QString &key, const QVariant &value)
{
    m_defaults.setValue(key, value);
    Q_EMIT preferenceChanged(key);
}

void AppViewState::record(const QString &text, bool failed)
{
    m_activity.push_front(ActivityItem{QUuid::createUuid(), QDateTime::currentDateTime(), text, failed});
    Q_EMIT activityChanged();
    Q_EMIT recorded(text, failed);
    if (m_activity.size() > activityLimit) {
        while (m_activity.size() > activityLimit) {
            m_activity.pop_back();
        }
        Q_EMIT activityChanged();
    }
}

void AppViewState::setError(std::optional<QString> error)
{
    assign(m_error, std::move(error));
}

} // namespace kiv

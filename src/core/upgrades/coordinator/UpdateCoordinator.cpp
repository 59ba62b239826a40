#include "core/upgrades/coordinator/UpdateCoordinator.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include <QFileInfo>

#include "core/control/ManagedUpdateBatch.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/StoredJson.h"
#include "core/runtimes/RuntimeInstallQueue.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/runtimes/RuntimeSources.h"
#include "core/services/engines/ServiceRuntimeUpdate.h"
#include "core/services/registry/ServiceManager.h"
#include "core/software/ServiceKind.h"
#include "platform/defaults/UserDefaults.h"

namespace kiv {

namespace {

/// The preferences hold three small values; anything near this size is not ours.
constexpr std::int64_t largestPreferencesFile = 4 * 1024 * 1024;

using State = ManagedUpdateBatch::State;

std::optional<State> batchState(const ManagedUpdateBatch &batch, const QString &id)
{
    const auto found = batch.states().find(id);
    if (found == batch.states().end()) {
        return std::nullopt;
    }
    return found->second;
}

/// The status word and failure of a row whose batch state says it all, else nothing.
std::optional<std::pair<QString, std::optional<QString>>> settledStatus(const std::optional<State> &state)
{
    if (!state) {
        return std::nullopt;
    }
    switch (state->kind) {
    case State::Kind::skipped:
        return std::pair{state->text, std::optional<QString>()};
    case State::Kind::failed:
        return std::pair{QStringLiteral("Update failed"), std::optional<QString>(state->text)};
    case State::Kind::queued:
        return std::pair{QStringLiteral("Queued"), std::optional<QString>()};
    case State::Kind::running:
        return std::pair{QStringLiteral("Updating\u2026"), std::optional<QString>()};
    case State::Kind::cancelled:
        return std::pair{QStringLiteral("Cancelled"), std::optional<QString>()};
    case State::Kind::completed:
        return std::nullopt;
    }
    return std::nullopt;
}

bool isPending(const std::optional<State> &state)
{
    return state && state->isPending();
}

QString runtimeID(RuntimeFamily family, const QString &version)
{
    return ManagedUpdatePreferences::runtimeID(family, version);
}

QString serviceID(const QUuid &instance)
{
    return QStringLiteral("service:") + StoredJson::uuid(instance);
}

} // namespace

UpdateCoordinator::UpdateCoordinator(RuntimeManager *runtimes, ServiceManager *services,
                                     RuntimeInstallQueue *downloads, UserDefaults *defaults,
                                     NativeAppUpdater::Settings app, Options options, QObject *parent)
    : QObject(parent)
    , m_runtimes(runtimes)
    , m_services(services)
    , m_downloads(downloads)
    , m_defaults(defaults)
    , m_options(std::move(options))
    , m_batch(std::make_unique<ManagedUpdateBatch>())
{
    const std::optional<QVariant> frequency = m_defaults->value(frequencyKey);
    m_frequency =
        (frequency && frequency->typeId() == QMetaType::QString)
            ? updateCheckFrequencyFromRawValue(frequency->toString()).value_or(UpdateCheckFrequency::daily)
            : UpdateCheckFrequency::daily;
    if (const std::optional<QVariant> saved = m_defaults->value(lastRuntimeCheckKey)) {
        const QDateTime time = saved->typeId() == QMetaType::QDateTime ? saved->toDateTime() : QDateTime();
        if (time.isValid()) {
            m_savedRuntimeCheck = time;
        }
    }
    m_app = std::make_unique<NativeAppUpdater>(std::move(app));
    readPreferences();
}

UpdateCoordinator::~UpdateCoordinator()
{
    m_loopCancel.cancel();
}

void UpdateCoordinator::readPreferences()
{
    const QString path = m_runtimes->root().file(preferencesFileName);
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) {
        return;
    }
    try {
        const nlohmann::json document =
            StoredJson::read(path, largestPreferencesFile, QStringLiteral("The update preferences file"));
        m_preferences = document.get<ManagedUpdatePreferences>();
    } catch (const std::exception &failure) {
        m_preferences = ManagedUpdatePreferences();
        m_error = QStringLiteral("Could not read update preferences. Automatic updates are off. ") +
                  describeError(failure);
    }
}

bool UpdateCoordinator::save(const ManagedUpdatePreferences &preferences)
{
    try {
        KIVPaths::ensureDirectory(m_runtimes->root().path());
        StoredJson::write(m_runtimes->root().file(preferencesFileName), nlohmann::json(preferences));
    } catch (const std::exception &failure) {
        setError(QStringLiteral("Could not save update preferences: ") + describeError(failure));
        return false;
    }
    setPreferences(preferences);
    return true;
}

void UpdateCoordinator::setFrequency(UpdateCheckFrequency frequency)
{
    const bool differs = m_frequency != frequency;
    m_frequency = frequency;
    m_defaults->setValue(frequencyKey, rawValue(frequency));
    if (differs) {
        Q_EMIT changed();
    }
}

std::vector<UpdateCoordinator::Item> UpdateCoordinator::items() const
{
    std::vector<Item> rows;
    for (const RuntimeFamily family : allRuntimeFamilies) {
        const bool catalogueChecked = m_runtimes->catalogUpdatedAt(family).has_value();
        std::vector<Item> managed = managedRuntimeItems(family, catalogueChecked);
        std::move(managed.begin(), managed.end(), std::back_inserter(rows));
        std::vector<Item> external = externalRuntimeItems(family);
        std::move(external.begin(), external.end(), std::back_inserter(rows));
    }
    std::vector<Item> services = serviceItems();
    std::move(services.begin(), services.end(), std::back_inserter(rows));
    for (Item &row : rows) {
        row.isExcluded = m_preferences.excluded.contains(row.id);
    }
    return rows;
}

std::vector<UpdateCoordinator::Item> UpdateCoordinator::managedRuntimeItems(RuntimeFamily family,
                                                                            bool catalogueChecked) const
{
    std::vector<Item> rows;
    std::set<QString> seen;
    for (const RuntimeInstallation &installation :
         RuntimeSources::managedInstallations(m_runtimes->installations(), family)) {
        const QString id = runtimeID(family, installation.version);
        if (!seen.insert(id).second) {
            continue;
        }
        const std::optional<RuntimeRelease> update = m_runtimes->update(installation);
        const std::optional<State> state = batchState(*m_batch, id);
        Item row{
            .id = id,
            .title =
                title(family) + QLatin1Char(' ') + RuntimeRelease::releaseLine(family, installation.version),
            .subtitle = installation.isDefault ? QStringLiteral("Default runtime")
                                               : QStringLiteral("KIV-managed runtime"),
            .installedVersion = installation.version,
            .availableVersion = update ? std::optional(update->version) : std::nullopt,
            .source = QStringLiteral("KIV"),
            .canUpdate = update.has_value() && !isPending(state),
        };
        if (update) {
            const QString progress = m_downloads->progress(*update);
            if (!progress.isEmpty()) {
                row.progress = progress;
            }
        }
        if (const auto settled = settledStatus(state)) {
            row.status = settled->first;
            row.failure = settled->second;
        } else if (update) {
            row.status = QStringLiteral("Update available");
        } else if (state) {
            row.status = QStringLiteral("Updated");
        } else {
            row.status = catalogueChecked ? QStringLiteral("Up to date") : QStringLiteral("Not checked");
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<UpdateCoordinator::Item> UpdateCoordinator::externalRuntimeItems(RuntimeFamily family) const
{
    std::vector<Item> rows;
    for (const RuntimeInstallation &installation :
         RuntimeSources::externalInstallations(m_runtimes->installations(), family)) {
        const QString id = QStringLiteral("external:") + installation.executablePath;
        const std::optional<State> state = batchState(*m_batch, id);
        Item row{
            .id = id,
            .title = title(family),
            .subtitle =
                QStringLiteral("Move to KIV in ") + title(family) + QStringLiteral(" to manage updates"),
            .installedVersion = installation.version,
            .source = installation.source,
            .pendingReason = QStringLiteral("Managed outside KIV"),
        };
        if (const auto settled = settledStatus(state)) {
            row.status = settled->first;
            row.failure = settled->second;
        } else {
            row.status = state ? QStringLiteral("Updated") : QStringLiteral("Managed outside KIV");
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<UpdateCoordinator::Item> UpdateCoordinator::serviceItems() const
{
    std::vector<Item> rows;
    for (const ServiceInstance &instance : m_services->instances()) {
        const QString id = serviceID(instance.id);
        const ServiceRuntimeUpdateStatus status = m_services->runtimeUpdateStatus(instance);
        const std::optional<State> state = batchState(*m_batch, id);
        Item row{
            .id = id,
            .title = instance.name,
            .subtitle =
                title(instance.kind) + QStringLiteral(" \u00b7 Port ") + QString::number(instance.port),
            .installedVersion = status.currentVersion.value_or(instance.version),
            .availableVersion = status.offer ? std::optional(status.offer->availableVersion) : std::nullopt,
            .source = QStringLiteral("KIV"),
            .canUpdate =
                status.offer.has_value() && !status.isBusy && !status.blockedReason && !isPending(state),
            .progress = status.progress ? std::optional(status.progress->message) : std::nullopt,
            .pendingReason = status.blockedReason,
            .isService = true,
        };
        if (const auto settled = settledStatus(state)) {
            row.status = settled->first;
            row.failure = settled->second;
        } else if (status.offer || (!state && status.blockedReason)) {
            row.status = status.blockedReason.value_or(QStringLiteral("Update available"));
        } else {
            row.status = state ? QStringLiteral("Updated") : QStringLiteral("Up to date");
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

int UpdateCoordinator::eligibleUpdateCount() const
{
    return eligibleUpdateCount(items());
}

int UpdateCoordinator::eligibleUpdateCount(const std::vector<Item> &rows)
{
    return static_cast<int>(std::count_if(rows.begin(), rows.end(),
                                          [](const Item &row) { return row.canUpdate && !row.isExcluded; }));
}

std::optional<QDateTime> UpdateCoordinator::nextAutomaticCheck() const
{
    if (!m_preferences.automatic) {
        return std::nullopt;
    }
    if (!m_preferences.lastAutomaticAttempt) {
        return now();
    }
    return m_preferences.lastAutomaticAttempt->addSecs(ManagedUpdatePreferences::interval);
}

std::optional<UpdateCoordinator::Target> UpdateCoordinator::target(const QString &id) const
{
    for (const RuntimeFamily family : allRuntimeFamilies) {
        std::vector<RuntimeRelease> releases = m_runtimes->availableUpdates(family);
        std::stable_sort(
            releases.begin(), releases.end(), [](const RuntimeRelease &a, const RuntimeRelease &b) {
                return compareVersions(a.family, a.version, b.version) == std::strong_ordering::greater;
            });
        for (const RuntimeRelease &release : releases) {
            if (runtimeID(family, release.version) == id) {
                return Target{release};
            }
        }
    }
    for (const ServiceInstance &instance : m_services->instances()) {
        if (serviceID(instance.id) != id) {
            continue;
        }
        const auto offer = m_services->runtimeUpdates().find(instance.id);
        if (offer == m_services->runtimeUpdates().end()) {
            return std::nullopt;
        }
        return Target{ServiceTarget{instance, offer->second.packageID}};
    }
    return std::nullopt;
}

void UpdateCoordinator::setError(std::optional<QString> error)
{
    if (m_error != error) {
        m_error = std::move(error);
        Q_EMIT changed();
    }
}

void UpdateCoordinator::setPreferences(ManagedUpdatePreferences preferences)
{
    if (m_preferences != preferences) {
        m_preferences = std::move(preferences);
        Q_EMIT changed();
    }
}

void UpdateCoordinator::setCheckingRuntimes(bool checking)
{
    if (m_isCheckingRuntimes != checking) {
        m_isCheckingRuntimes = checking;
        Q_EMIT changed();
    }
}

void UpdateCoordinator::setChecking(bool checking)
{
    if (m_isChecking != checking) {
        m_isChecking = checking;
        Q_EMIT changed();
    }
}

void UpdateCoordinator::setLastCheck(std::optional<QDateTime> time)
{
    if (m_lastCheck != time) {
        m_lastCheck = std::move(time);
        Q_EMIT changed();
    }
}

QDateTime UpdateCoordinator::now() const
{
    return m_options.clock ? m_options.clock() : QDateTime::currentDateTimeUtc();
}

} // namespace kiv

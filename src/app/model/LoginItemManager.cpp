#include "app/model/LoginItemManager.h"

#include "core/foundation/ErrorReply.h"
#include "core/foundation/KIVIdentity.h"
#include "platform/defaults/UserDefaults.h"

namespace kiv {

LoginItemManager::LoginItemManager(UserDefaults &defaults, QString folder, QString program, QObject *parent)
    : QObject(parent)
    , m_defaults(defaults)
    , m_folder(std::move(folder))
    , m_program(std::move(program))
{
    refresh();
}

void LoginItemManager::setError(std::optional<QString> error)
{
    if (m_error == error) {
        return;
    }
    m_error = std::move(error);
    Q_EMIT changed();
}

void LoginItemManager::refresh()
{
    const Status status = AutostartEntry::status(m_folder, m_program);
    const bool review = m_defaults.isTrue(KIVIdentity::needsLoginRegistrationMigrationKey);
    if (status == m_status && review == m_requiresLegacyLoginReview) {
        return;
    }
    m_status = status;
    m_requiresLegacyLoginReview = review;
    Q_EMIT changed();
}

void LoginItemManager::applyEnabled(bool enabled)
{
    m_defaults.setValue(KIVIdentity::launchAtLoginPreferenceKey, enabled);
    try {
        if (enabled && AutostartEntry::status(m_folder, m_program) != Status::enabled) {
            AutostartEntry::install(m_folder, m_program);
        } else if (!enabled && AutostartEntry::status(m_folder, m_program) != Status::notRegistered) {
            AutostartEntry::remove(m_folder);
        }
        setError(std::nullopt);
    } catch (...) {
        setError(errorReply(std::current_exception()).sentence);
    }
    refresh();
}

void LoginItemManager::clearLegacyLoginReview()
{
    m_defaults.remove(KIVIdentity::needsLoginRegistrationMigrationKey);
    refresh();
}

} // namespace kiv

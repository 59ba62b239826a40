#pragma once

#include <optional>

#include <QObject>
#include <QString>

#include "app/support/AutostartEntry.h"

namespace kiv {

class UserDefaults;

/// Whether KIV opens at login, through its freedesktop autostart entry, and whether the switch
/// from the sibling product's own login item still waits for the user's confirmation. Lives on the
/// main thread; `changed()` follows every change of an observed value.
class LoginItemManager final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LoginItemManager)
public:
    using Status = AutostartEntry::Status;

    /// `defaults` outlives the manager; `folder` is the autostart folder and `program` the
    /// executable the entry starts.
    LoginItemManager(UserDefaults &defaults, QString folder, QString program, QObject *parent = nullptr);

    Status status() const { return m_status; }
    const std::optional<QString> &error() const { return m_error; }
    void setError(std::optional<QString> error);
    /// The sibling product was set to open at login: KIV registers only after the user confirms.
    bool requiresLegacyLoginReview() const { return m_requiresLegacyLoginReview; }
    const QString &entryFolder() const { return m_folder; }

    /// Reads the entry and the migration flag again; never fails.
    void refresh();
    /// Stores the choice, writes or removes the entry, and reads the status again; a refusal
    /// lands in `error`, success clears it.
    void applyEnabled(bool enabled);
    /// The user confirmed that the sibling product no longer opens at login.
    void clearLegacyLoginReview();

Q_SIGNALS:
    void changed();

private:
    UserDefaults &m_defaults;
    QString m_folder;
    QString m_program;
    Status m_status = Status::notRegistered;
    std::optional<QString> m_error;
    bool m_requiresLegacyLoginReview = false;
};

} // namespace kiv

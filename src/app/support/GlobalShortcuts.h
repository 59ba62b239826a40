#pragma once

#include <map>
#include <optional>
#include <vector>

#include <QString>

namespace kiv {

class UserDefaults;

/// The user's system-wide keyboard shortcuts: one key combination per app action, stored as a
/// JSON object under "globalShortcuts". Linux desktops offer no common way for an app to take a
/// key press away from every other program, so the bindings are kept as stored and nothing is
/// grabbed system-wide.
class GlobalShortcuts
{
public:
    /// An action a shortcut can be given to.
    struct Action
    {
        /// The stored name ("openKIV").
        QString name;
        /// What the Shortcuts page calls it.
        QString title;
    };

    /// Loads the stored bindings. Never fails: an unreadable value leaves no bindings and says
    /// why in `error()`. `defaults` must outlive this.
    explicit GlobalShortcuts(UserDefaults &defaults);

    /// The actions that take a shortcut, in the order the Shortcuts page lists them.
    static const std::vector<Action> &actions();

    /// Action name to key combination (for example "Ctrl+Alt+K"), while handling is on.
    const std::map<QString, QString> &bindings() const { return m_bindings; }
    bool isEnabled() const { return m_isEnabled; }
    const std::optional<QString> &error() const { return m_error; }

    /// Gives `action` the key combination `keys` (portable text, "Ctrl+Alt+K"), or takes its
    /// shortcut away for empty `keys`, and stores every binding at once. Throws KIVError for an
    /// unknown action or a combination another action already has; nothing changes then.
    void setBinding(const QString &action, const QString &keys);

    /// Turns shortcut handling off for good: the app is quitting.
    void shutDown();

    static inline const QString defaultsKey = QStringLiteral("globalShortcuts");

private:
    void store();

    UserDefaults *m_defaults = nullptr; // not owned
    std::map<QString, QString> m_bindings;
    bool m_isEnabled = true;
    std::optional<QString> m_error;
};

} // namespace kiv

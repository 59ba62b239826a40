#pragma once

#include <map>
#include <optional>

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
    /// Loads the stored bindings. Never fails: an unreadable value leaves no bindings and says
    /// why in `error()`.
    explicit GlobalShortcuts(const UserDefaults &defaults);

    /// Action name to key combination (for example "Ctrl+Alt+K"), while handling is on.
    const std::map<QString, QString> &bindings() const { return m_bindings; }
    bool isEnabled() const { return m_isEnabled; }
    const std::optional<QString> &error() const { return m_error; }

    /// Turns shortcut handling off for good: the app is quitting.
    void shutDown();

    static inline const QString defaultsKey = QStringLiteral("globalShortcuts");

private:
    std::map<QString, QString> m_bindings;
    bool m_isEnabled = true;
    std::optional<QString> m_error;
};

} // namespace kiv

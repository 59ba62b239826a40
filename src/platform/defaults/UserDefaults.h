#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QString>
#include <QVariant>
#include <QVariantMap>

class QSettings;

namespace kiv {

/// One application's stored preferences (a "defaults domain"), kept as an INI file through
/// QSettings. Changes are written when the event loop next turns (at the latest when the object is
/// destroyed), and the write is checked, so that a failed save is known while the user is there. A file that
/// cannot be read is copied beside as `<name>.damaged` (once: an earlier copy is never replaced) before the
/// defaults take its place.
class UserDefaults final
{
public:
    /// `domain` names the preferences (the bundle identifier); `filePath` is where they are kept.
    UserDefaults(QString domain, QString filePath);
    ~UserDefaults();
    UserDefaults(const UserDefaults &) = delete;
    UserDefaults &operator=(const UserDefaults &) = delete;

    const QString &domain() const { return m_domain; }
    QString filePath() const;

    bool contains(const QString &key) const;
    std::optional<QVariant> value(const QString &key) const;
    /// True only for a stored Boolean true (INI files keep Booleans as the text "true").
    bool isTrue(const QString &key) const;
    void setValue(const QString &key, const QVariant &value);
    void remove(const QString &key);
    /// Forgets every stored preference of the domain and removes its file, as when the app is
    /// removed; later writes are ignored, so nothing writes the file back while the app ends.
    void removeAll();
    /// Every stored key with its value, read from disk now.
    QVariantMap snapshot() const;
    /// Writes pending changes; a failure is said through the failure handler.
    void sync();

    /// The sentence of the last problem with the file: a damaged file found when it was read, or
    /// a save that failed. None while all is well.
    const std::optional<QString> &problem() const { return m_problem; }
    /// Called with the sentence of each save that fails after an earlier one succeeded.
    void setFailureHandler(std::function<void(const QString &sentence)> handler);

    /// Whether a stored value is a Boolean true, whichever form the file kept it in.
    static bool isBooleanTrue(const QVariant &value);

private:
    void keepDamagedFile();
    void scheduleSync();
    QString saveFailure() const;

    QString m_domain;
    std::unique_ptr<QSettings> m_settings;
    bool m_forgotten = false;
    bool m_saveFailed = false;
    bool m_syncScheduled = false;
    std::optional<QString> m_problem;
    std::function<void(const QString &sentence)> m_failureHandler;
};

} // namespace kiv

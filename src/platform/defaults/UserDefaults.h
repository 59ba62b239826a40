#pragma once

#include <memory>
#include <optional>

#include <QString>
#include <QVariant>
#include <QVariantMap>

class QSettings;

namespace kiv {

/// One application's stored preferences (a "defaults domain"), kept as an INI file through
/// QSettings. Writes reach the disk at the latest when the object is destroyed.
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
    void sync();

    /// Whether a stored value is a Boolean true, whichever form the file kept it in.
    static bool isBooleanTrue(const QVariant &value);

private:
    QString m_domain;
    std::unique_ptr<QSettings> m_settings;
    bool m_forgotten = false;
};

} // namespace kiv

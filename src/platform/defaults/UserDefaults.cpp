#include "platform/defaults/UserDefaults.h"

#include <QFile>
#include <QSettings>

namespace kiv {

UserDefaults::UserDefaults(QString domain, QString filePath)
    : m_domain(std::move(domain))
    , m_settings(std::make_unique<QSettings>(filePath, QSettings::IniFormat))
{}

UserDefaults::~UserDefaults() = default;

QString UserDefaults::filePath() const
{
    return m_settings->fileName();
}

bool UserDefaults::contains(const QString &key) const
{
    return m_settings->contains(key);
}

std::optional<QVariant> UserDefaults::value(const QString &key) const
{
    if (!m_settings->contains(key)) {
        return std::nullopt;
    }
    return m_settings->value(key);
}

bool UserDefaults::isTrue(const QString &key) const
{
    const std::optional<QVariant> stored = value(key);
    return stored && isBooleanTrue(*stored);
}

bool UserDefaults::isBooleanTrue(const QVariant &value)
{
    if (value.typeId() == QMetaType::Bool) {
        return value.toBool();
    }
    return value.typeId() == QMetaType::QString && value.toString() == QLatin1String("true");
}

void UserDefaults::setValue(const QString &key, const QVariant &value)
{
    if (!m_forgotten) {
        m_settings->setValue(key, value);
    }
}

void UserDefaults::remove(const QString &key)
{
    if (!m_forgotten) {
        m_settings->remove(key);
    }
}

void UserDefaults::removeAll()
{
    m_settings->clear();
    m_settings->sync();
    QFile::remove(m_settings->fileName());
    // What closes after this (the window saving its size, the last page) must not write the
    // file back: the preferences were forgotten because the app is being removed.
    m_forgotten = true;
}

QVariantMap UserDefaults::snapshot() const
{
    m_settings->sync();
    QVariantMap values;
    const QStringList keys = m_settings->allKeys();
    for (const QString &key : keys) {
        values.insert(key, m_settings->value(key));
    }
    return values;
}

void UserDefaults::sync()
{
    m_settings->sync();
}

} // namespace kiv

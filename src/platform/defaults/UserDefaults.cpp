#include "platform/defaults/UserDefaults.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStorageInfo>
#include <QTimer>

namespace kiv {

UserDefaults::UserDefaults(QString domain, QString filePath)
    : m_domain(std::move(domain))
    , m_settings(std::make_unique<QSettings>(filePath, QSettings::IniFormat))
{
    keepDamagedFile();
}

void UserDefaults::keepDamagedFile()
{
    // QSettings reads its file at the first question, and only then knows whether it could.
    (void)m_settings->contains(QString());
    if (m_settings->status() != QSettings::FormatError) {
        return;
    }
    // The next save replaces what could not be read: the user's file is copied beside it first,
    // and only the first damaged one, which is the one that still held their choices.
    const QString path = m_settings->fileName();
    const QString kept = path + QStringLiteral(".damaged");
    const bool copied = QFile::copy(path, kept);
    m_problem =
        QStringLiteral("KIV could not read its settings file %1 and starts from its default settings; %2")
            .arg(path, copied ? QStringLiteral("the file was kept as %1.").arg(QFileInfo(kept).fileName())
                              : QStringLiteral("an earlier damaged file is kept as %1.")
                                    .arg(QFileInfo(kept).fileName()));
}

void UserDefaults::setFailureHandler(std::function<void(const QString &sentence)> handler)
{
    m_failureHandler = std::move(handler);
}

QString UserDefaults::saveFailure() const
{
    // QSettings gives no reason of its own; the usual ones can be told from the folder.
    const QFileInfo file(m_settings->fileName());
    const QStorageInfo disk(file.absolutePath());
    QString cause = QStringLiteral("the system refused the write");
    if (disk.isValid() && disk.bytesAvailable() < file.size() + 4096) {
        cause = QStringLiteral("the disk is full");
    } else if (disk.isValid() && disk.isReadOnly()) {
        cause = QStringLiteral("the disk is read-only");
    } else if (!QFileInfo(file.absolutePath()).isWritable()) {
        cause = QStringLiteral("its folder is not writable");
    }
    return QStringLiteral("KIV could not save its settings to %1: %2.").arg(file.absoluteFilePath(), cause);
}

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
        scheduleSync();
    }
}

void UserDefaults::remove(const QString &key)
{
    if (!m_forgotten) {
        m_settings->remove(key);
        scheduleSync();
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

void UserDefaults::scheduleSync()
{
    if (m_syncScheduled) {
        return;
    }
    m_syncScheduled = true;
    // One write for all the changes of this turn of the event loop, as QSettings makes on its
    // own, but checked, so that a failed save is said while the user is there. The timer goes
    // with the settings object, so none is left behind by a destroyed one.
    QTimer::singleShot(0, m_settings.get(), [this] {
        m_syncScheduled = false;
        sync();
    });
}

void UserDefaults::sync()
{
    m_settings->sync();
    if (m_settings->status() != QSettings::AccessError) {
        m_saveFailed = false;
        return;
    }
    if (m_saveFailed) {
        return; // said once until a save succeeds again
    }
    m_saveFailed = true;
    m_problem = saveFailure();
    if (m_failureHandler) {
        m_failureHandler(*m_problem);
    }
}

} // namespace kiv

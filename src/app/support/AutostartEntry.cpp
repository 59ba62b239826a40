#include "app/support/AutostartEntry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "core/foundation/KIVError.h"
#include "core/foundation/KIVIdentity.h"

namespace kiv::AutostartEntry {

namespace {

constexpr qint64 entryLimit = 64 * 1024;

/// The desktop entry rule for an argument of Exec: double quotes, with ", `, $ and \ escaped.
QString quotedArgument(const QString &argument)
{
    QString quoted;
    for (const QChar character : argument) {
        if (character == u'"' || character == u'`' || character == u'$' || character == u'\\') {
            quoted += u'\\';
        }
        quoted += character;
    }
    // A literal percent sign is a field code unless doubled.
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return u'"' + quoted + u'"';
}

QString entryPath(const QString &folder)
{
    return QDir(folder).filePath(fileName);
}

} // namespace

QByteArray text(const QString &program)
{
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=KIV\n"
                          "Comment=Local web development environment\n"
                          "Exec=%1\n"
                          "Icon=%2\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(quotedArgument(program), KIVIdentity::bundleID)
        .toUtf8();
}

Status status(const QString &folder, const QString &program)
{
    const QFileInfo info(entryPath(folder));
    if (!info.exists() && !info.isSymLink()) {
        return Status::notRegistered;
    }
    QFile file(info.filePath());
    if (info.isSymLink() || !info.isFile() || info.size() > entryLimit || !file.open(QIODevice::ReadOnly)) {
        return Status::notFound;
    }
    const QByteArray content = file.readAll();
    if (content == text(program) && QFileInfo(program).isExecutable()) {
        return Status::enabled;
    }
    return Status::notFound;
}

void install(const QString &folder, const QString &program)
{
    if (!QDir().mkpath(folder)) {
        throw KIVError(QStringLiteral("Could not create the autostart folder ") + folder + u'.');
    }
    QSaveFile file(entryPath(folder));
    if (!file.open(QIODevice::WriteOnly) || file.write(text(program)) < 0 || !file.commit()) {
        throw KIVError(QStringLiteral("Could not write the login item ") + entryPath(folder) +
                       QStringLiteral(": ") + file.errorString() + u'.');
    }
}

void remove(const QString &folder)
{
    const QFileInfo info(entryPath(folder));
    if (!info.exists() && !info.isSymLink()) {
        return;
    }
    QFile file(info.filePath());
    if (!file.remove()) {
        throw KIVError(QStringLiteral("Could not remove the login item ") + info.filePath() +
                       QStringLiteral(": ") + file.errorString() + u'.');
    }
}

} // namespace kiv::AutostartEntry

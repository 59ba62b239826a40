#include "platform/host/OperatingSystemRelease.h"

#include <map>

#include <QFile>
#include <QStringList>

namespace kiv::OperatingSystemRelease {

namespace {

/// A value as the shell would read it: one pair of quotes taken off, backslash escapes undone.
QString osReleaseValue(QString value)
{
    if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
        value.back() == value.front()) {
        value = value.mid(1, value.size() - 2);
    }
    QString plain;
    plain.reserve(value.size());
    for (qsizetype index = 0; index < value.size(); ++index) {
        if (value[index] == u'\\' && index + 1 < value.size()) {
            ++index;
        }
        plain += value[index];
    }
    return plain;
}

} // namespace

QString describe(const QString &text)
{
    std::map<QString, QString> fields;
    for (const QString &line : text.split(u'\n')) {
        const QString trimmed = line.trimmed();
        const qsizetype equals = trimmed.indexOf(u'=');
        if (trimmed.startsWith(u'#') || equals <= 0) {
            continue;
        }
        fields[trimmed.left(equals)] = osReleaseValue(trimmed.mid(equals + 1)).trimmed();
    }
    const QString name = fields[QStringLiteral("NAME")];
    const QString version = fields[QStringLiteral("VERSION_ID")];
    if (!name.isEmpty() && !version.isEmpty()) {
        return name + u' ' + version;
    }
    if (!fields[QStringLiteral("PRETTY_NAME")].isEmpty()) {
        return fields[QStringLiteral("PRETTY_NAME")];
    }
    return name.isEmpty() ? QStringLiteral("Linux") : name;
}

QString current()
{
    for (const QString &path : {QStringLiteral("/etc/os-release"), QStringLiteral("/usr/lib/os-release")}) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            // The file holds a handful of short lines; more is not an os-release file.
            return describe(QString::fromUtf8(file.read(64 * 1024)));
        }
    }
    return describe(QString());
}

} // namespace kiv::OperatingSystemRelease

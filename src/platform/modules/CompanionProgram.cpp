#include "platform/modules/CompanionProgram.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace kiv::CompanionProgram {

QString internalFolder()
{
    const QString folder = QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath();
    return QDir::cleanPath(folder + QLatin1Char('/') + QString::fromUtf8(KIV_INTERNAL_PROGRAMS));
}

QString find(const QString &name)
{
    const QString folder = QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath();
    for (const QString &candidate :
         {folder + QLatin1Char('/') + name, internalFolder() + QLatin1Char('/') + name}) {
        const QFileInfo file(candidate);
        if (file.isFile() && file.isExecutable()) {
            return file.absoluteFilePath();
        }
    }
    return {};
}

} // namespace kiv::CompanionProgram

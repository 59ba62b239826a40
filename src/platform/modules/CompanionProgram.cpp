#include "platform/modules/CompanionProgram.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace kiv::CompanionProgram {

QString programFolder()
{
    return QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath();
}

QString internalFolderOf(const QString &programs)
{
    return QDir::cleanPath(programs + QLatin1Char('/') + QString::fromUtf8(KIV_INTERNAL_PROGRAMS));
}

QString internalFolder()
{
    return internalFolderOf(programFolder());
}

QString find(const QString &name)
{
    const QString folder = programFolder();
    for (const QString &candidate :
         {folder + QLatin1Char('/') + name, internalFolderOf(folder) + QLatin1Char('/') + name}) {
        const QFileInfo file(candidate);
        if (file.isFile() && file.isExecutable()) {
            return file.absoluteFilePath();
        }
    }
    return {};
}

} // namespace kiv::CompanionProgram

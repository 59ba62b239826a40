#include "core/php/ManagedPHPExtensionInstaller.h"

#include <sys/stat.h>

#include <cerrno>

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include "core/foundation/KIVError.h"
#include "core/foundation/SystemError.h"
#include "core/php/PHPConfiguration.h"

namespace kiv::ManagedPHPExtensionInstaller {

namespace {

const QString invalidMetadata = QStringLiteral("The library archive contains invalid build metadata.");

} // namespace

void relocateMetadata(const QString &folder)
{
    if (!QFileInfo(folder).isDir()) {
        throw KIVError(QStringLiteral("The extension's library archive is incomplete."));
    }
    const QString libraries = folder + QStringLiteral("/lib");
    QDirIterator entries(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        const QString suffix = QFileInfo(path).suffix();
        if (suffix != QLatin1String("pc") && suffix != QLatin1String("la")) {
            continue;
        }
        struct stat status = {};
        if (lstat(QFile::encodeName(path).constData(), &status) != 0) {
            throwSystemError(errno, path);
        }
        if (S_ISLNK(status.st_mode)) {
            continue;
        }
        if (!S_ISREG(status.st_mode)) {
            throw KIVError(invalidMetadata);
        }
        QStringDecoder decoder(QStringDecoder::Utf8);
        QString text = decoder.decode(PHPConfiguration::boundedData(path));
        if (decoder.hasError()) {
            throw KIVError(invalidMetadata);
        }
        text.replace(QStringLiteral("@build_root_path@"), folder);
        text.replace(QStringLiteral("@build_lib_path@"), libraries);
        PHPConfiguration::writePrivate(text.toUtf8(), path);
    }
}

} // namespace kiv::ManagedPHPExtensionInstaller

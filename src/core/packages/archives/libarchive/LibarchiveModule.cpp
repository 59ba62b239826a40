// The archive module: a program opens it when it first unpacks an archive, so one that unpacks
// none never maps libarchive and the libraries it brings (libxml2, Nettle, the compressors).
#include <QObject>
#include <QtPlugin>

#include "core/packages/archives/libarchive/LibarchiveTarReading.h"

namespace kiv {

class LibarchiveModule final : public QObject, public LibarchiveTarReading
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KIV_TAR_READING_IID)
    Q_INTERFACES(kiv::TarReading)
};

} // namespace kiv

#include "LibarchiveModule.moc"

// Feeds arbitrary bytes to the structural check of downloaded programs and extension modules.
// The first byte chooses what is checked (bit 0: an extension module, bit 1: for aarch64), the
// rest is the image. The check may refuse only with a KIVError, and must never read outside the
// image however its headers, offsets and string tables lie.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArrayView>
#include <QString>

#include "core/foundation/KIVError.h"
#include "core/packages/archives/ProgramCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const bool isExtension = (data[0] & 1) != 0;
    const QString architecture = (data[0] & 2) != 0 ? QStringLiteral("aarch64") : QStringLiteral("x86_64");
    try {
        kiv::ProgramCheck::validate(QByteArrayView(data + 1, static_cast<qsizetype>(size - 1)), architecture,
                                    isExtension);
    } catch (const kiv::KIVError &) {
    }
    return 0;
}

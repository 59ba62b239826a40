// Feeds arbitrary listings to the proof that an archive can only create a safe tree: the input is
// tar's plain listing, a NUL byte, and its verbose listing. The proof may refuse only with a
// KIVError, within its work budget, however the names, links and fields of the listing lie.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <QString>

#include "core/foundation/KIVError.h"
#include "core/packages/archives/TrustedExtraction.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const auto *text = reinterpret_cast<const char *>(data);
    const void *separator = std::memchr(text, '\0', size);
    if (separator == nullptr) {
        return 0;
    }
    const auto split = static_cast<std::size_t>(static_cast<const char *>(separator) - text);
    const QString names = QString::fromUtf8(text, static_cast<qsizetype>(split));
    const QString listing = QString::fromUtf8(text + split + 1, static_cast<qsizetype>(size - split - 1));
    try {
        kiv::TrustedExtraction::validateArchive(names, listing, 1'000'000, 1'000);
    } catch (const kiv::KIVError &) {
    }
    return 0;
}

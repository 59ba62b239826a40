// Reads arbitrary bytes with the pull reader and with the JSON library's parser: both must accept
// the same texts and, where they accept, give values of the same kinds. The site registry relies
// on this to refuse exactly what it refused when it was read through the library.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>

#include "core/foundation/JsonPullReader.h"
#include "core/foundation/KIVError.h"
#include "core/sites/SiteRegistryDocument.h"
#include "support/SameJson.h"

namespace {

template <typename Read> bool isAccepted(const QByteArray &bytes, Read read)
{
    try {
        kiv::JsonPullReader reader(bytes, QStringLiteral("The fuzzed text is not valid JSON."));
        read(reader);
        reader.finish();
        return true;
    } catch (const kiv::KIVError &) {
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const nlohmann::json expected =
        nlohmann::json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    std::optional<nlohmann::json> pulled;
    const bool accepted =
        isAccepted(bytes, [&pulled](kiv::JsonPullReader &reader) { pulled = reader.value(); });
    if (accepted == expected.is_discarded() ||
        accepted != isAccepted(bytes, [](kiv::JsonPullReader &reader) { reader.skip(); })) {
        std::abort();
    }
    if (accepted && !kiv::test::isSameJson(*pulled, expected)) {
        std::abort();
    }
    try {
        (void)kiv::SiteRegistryDocument::decode(bytes);
    } catch (const kiv::KIVError &) {
    }
    return 0;
}

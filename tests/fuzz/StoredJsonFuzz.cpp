// Feeds arbitrary bytes to the reader of the JSON files kept under the data root, and every
// number and text in a document that parses to the readers of stored dates, UUIDs and folder
// URLs. Beyond never failing other than with a KIVError, a document that parses must come back
// unchanged from the form it is written in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>

#include "core/foundation/KIVError.h"
#include "core/foundation/StoredJson.h"

namespace {

void readValues(const nlohmann::json &value, int depth)
{
    if (depth > 64) {
        return;
    }
    try {
        if (value.is_number()) {
            (void)kiv::StoredJson::dateFrom(value.get<double>());
        } else if (value.is_string()) {
            const QString text = QString::fromStdString(value.get<std::string>());
            try {
                (void)kiv::StoredJson::uuidFrom(text);
            } catch (const kiv::KIVError &) {
            }
            const QString path = kiv::StoredJson::pathFromFileURL(text);
            // A folder URL made of the path it gave must give that path again.
            if (kiv::StoredJson::pathFromFileURL(kiv::StoredJson::folderURL(path)) != path) {
                std::abort();
            }
        }
    } catch (const kiv::KIVError &) {
    }
    if (value.is_structured()) {
        for (const nlohmann::json &member : value) {
            readValues(member, depth + 1);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    nlohmann::json document;
    try {
        document = kiv::StoredJson::decode(bytes, QStringLiteral("The fuzzed file"));
    } catch (const kiv::KIVError &) {
        return 0;
    }
    if (kiv::StoredJson::decode(kiv::StoredJson::encode(document), QStringLiteral("The written file")) !=
        document) {
        std::abort();
    }
    readValues(document, 0);
    return 0;
}

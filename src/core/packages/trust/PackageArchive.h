#pragma once

#include <cstdint>

#include <QString>

#include <nlohmann/json_fwd.hpp>

namespace kiv {

/// The archive of a catalogue package: where it lies below the origin, its digest and its size.
/// JSON: {"path", "sha256", "size"}; the same in every catalogue.
struct PackageArchive
{
    QString path;   ///< relative to the origin, under the catalogue's own release folder
    QString sha256; ///< lower-case hexadecimal
    std::int64_t size = 0;

    friend bool operator==(const PackageArchive &, const PackageArchive &) = default;
};

void to_json(nlohmann::json &json, const PackageArchive &archive);
void from_json(const nlohmann::json &json, PackageArchive &archive);

} // namespace kiv

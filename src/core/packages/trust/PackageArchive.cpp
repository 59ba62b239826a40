#include "core/packages/trust/PackageArchive.h"

#include <nlohmann/json.hpp>

#include "core/foundation/JsonQt.h"
#include "core/packages/trust/JsonDecoding.h"

namespace kiv {

void to_json(nlohmann::json &json, const PackageArchive &archive)
{
    json = nlohmann::json{{"path", archive.path}, {"sha256", archive.sha256}, {"size", archive.size}};
}

void from_json(const nlohmann::json &json, PackageArchive &archive)
{
    archive.path = JsonDecoding::string(json, "path");
    archive.sha256 = JsonDecoding::string(json, "sha256");
    archive.size = JsonDecoding::integer(json, "size");
}

} // namespace kiv

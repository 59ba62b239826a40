#include "core/packages/php/PHPTreeProfile.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "core/foundation/BoundedFile.h"

namespace kiv::PHPTreeProfile {

namespace {

/// The profile file's largest size, as the package rules bound it.
constexpr std::int64_t largestTreeProfile = 8192;

} // namespace

std::optional<PHPReleaseCompatibility::Profile> read(const QString &folder)
{
    try {
        const QByteArray bytes = BoundedFile::read(
            folder + QLatin1Char('/') + PHPReleaseCompatibility::profileFilePath, largestTreeProfile);
        return nlohmann::json::parse(bytes.constBegin(), bytes.constEnd())
            .get<PHPReleaseCompatibility::Profile>();
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

PHPReleaseCompatibility::Build build(const QString &folder)
{
    return PHPReleaseCompatibility::buildOf(read(folder));
}

} // namespace kiv::PHPTreeProfile

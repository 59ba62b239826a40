#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::front {

enum class Family
{
    php,
    node,
    bun
};

/// "PHP", "Node.js", "Bun".
std::string displayName(Family family);
/// "php", "node", "bun", the stored form.
std::optional<Family> familyFromRawValue(std::string_view text);

/// One discovered runtime as the app's inventory lists it.
struct Installation
{
    Family family = Family::php;
    std::string version;
    std::string executablePath;
    std::string source; ///< "KIV" for runtimes KIV installed
    bool isDefault = false;
    friend bool operator==(const Installation &, const Installation &) = default;
};

inline constexpr std::string_view managedSource = "KIV";

/// A PHP version "major.minor.patch" with an optional alphaN, betaN or RCN stage.
struct PHPVersion
{
    enum class Stage
    {
        alpha,
        beta,
        releaseCandidate,
        stable
    };
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;
    Stage stage = Stage::stable;
    std::int64_t sequence = 0;

    static std::optional<PHPVersion> parse(std::string_view text);
    bool isPrerelease() const { return stage != Stage::stable; }
    friend std::strong_ordering operator<=>(const PHPVersion &, const PHPVersion &) = default;
};

/// Text order in which runs of digits compare by their value ("8.10" after "8.9").
std::strong_ordering compareNumericText(std::string_view first, std::string_view second);
/// The family's version order (PHP stages order below their release).
std::strong_ordering compareVersions(Family family, std::string_view first, std::string_view second);
/// PHP: parses with a pre-release stage; Node.js and Bun: contains "-".
bool isPrereleaseVersion(Family family, std::string_view version);

} // namespace kiv::front

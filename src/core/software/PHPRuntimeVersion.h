#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include <QString>

namespace kiv {

/// A PHP version number as releases and previews write it ("8.4.12", "8.5.0beta3"). Exactly one
/// text form is accepted per version, so two texts parse to equal versions only when they are
/// identical; callers keep the text they parsed, the value has no text form of its own.
struct PHPRuntimeVersion
{
    /// Ordered by raw value: previews sort below the release they lead to.
    enum class Stage : int
    {
        alpha = 0,
        beta = 1,
        releaseCandidate = 2,
        stable = 3,
    };

    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;
    Stage stage = Stage::stable;
    std::int64_t sequence = 0; ///< the number after the stage word; 0 for a stable version

    /// The version written in `text`, or nothing for any other form: three dot-separated decimal
    /// numbers without leading zeros, optionally followed at once by "alpha", "beta" or "RC" and a
    /// number of at least 1. Texts longer than 48 bytes are refused without being examined.
    static std::optional<PHPRuntimeVersion> parse(const QString &text);

    /// "8.4" for 8.4.12.
    QString releaseLine() const;
    std::array<std::int64_t, 3> numericComponents() const { return {major, minor, patch}; }
    bool isPrerelease() const { return stage != Stage::stable; }
    /// "Alpha 1", "Beta 3" or "RC 1"; nothing for a stable version.
    std::optional<QString> prereleaseLabel() const;

    friend bool operator==(const PHPRuntimeVersion &, const PHPRuntimeVersion &) = default;
    /// Major, minor, patch, stage, then sequence; the first difference decides.
    friend auto operator<=>(const PHPRuntimeVersion &, const PHPRuntimeVersion &) = default;
};

/// The stage for a raw value 0 to 3; nothing for any other integer.
std::optional<PHPRuntimeVersion::Stage> phpRuntimeStageFromRawValue(int rawValue);

} // namespace kiv

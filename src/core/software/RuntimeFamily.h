#pragma once

#include <compare>
#include <optional>

#include <QString>

namespace kiv {

/// The runtime families KIV manages. The raw values name the folders under `<root>/runtimes/`
/// and the executables in each installation's "bin" folder.
enum class RuntimeFamily
{
    php,
    node,
    bun,
};

/// Every family, in the order every per-family loop runs: php, node, bun.
inline constexpr RuntimeFamily allRuntimeFamilies[] = {RuntimeFamily::php, RuntimeFamily::node,
                                                       RuntimeFamily::bun};

/// "php", "node" or "bun".
QString rawValue(RuntimeFamily family);
/// The name shown to the user: "PHP", "Node.js" or "Bun".
QString title(RuntimeFamily family);
std::optional<RuntimeFamily> runtimeFamilyFromRawValue(const QString &rawValue);

/// Orders two version texts of one family. PHP texts compare as PHP versions (previews before
/// their release); Node.js and Bun texts, and PHP texts that are no PHP version, compare as text
/// with runs of digits taken by value. The result is a strict total order over all well-formed
/// texts, so it is safe in sorts: only identical texts are equivalent. The terminal shims order
/// versions by the same rule.
std::strong_ordering compareVersions(RuntimeFamily family, const QString &first, const QString &second);

/// PHP: the text is a PHP version with an alpha, beta or RC stage. Node.js and Bun: the text
/// contains "-".
bool isPrereleaseVersion(RuntimeFamily family, const QString &version);

/// Text comparison with runs of ASCII digits compared by numeric value, other characters by code
/// point, independent of the locale and case-sensitive. Runs of equal value that differ only in
/// leading zeros are ordered by the first such difference (fewer zeros first) once everything
/// else is equal, so only identical texts compare equal.
std::strong_ordering compareNumericText(QStringView first, QStringView second);

} // namespace kiv

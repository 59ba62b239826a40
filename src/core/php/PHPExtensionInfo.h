#pragma once

#include <optional>

#include <QString>

namespace kiv {

/// One line of a runtime's extension list: a managed record of its profile, a module compiled
/// into PHP ("builtin-<key>") or a module loaded through configuration KIV does not control
/// ("external-<key>"). An immutable value.
struct PHPExtensionInfo
{
    QString id;
    QString name;
    std::optional<QString> version; ///< as PHP reports it, may be empty; none when unknown
    bool isEnabled = false;
    bool isBuiltIn = false;
    std::optional<QString> path; ///< the module file of a managed record
    bool canRemove = false;

    /// Only managed, independent modules other than the per-site debugger and profiler.
    bool canToggle() const;

    friend bool operator==(const PHPExtensionInfo &, const PHPExtensionInfo &) = default;
};

} // namespace kiv

#pragma once

#include <optional>
#include <set>

#include <nlohmann/json_fwd.hpp>

#include <QDateTime>
#include <QString>

#include "core/software/RuntimeFamily.h"

namespace kiv {

/// The user's automatic-update preferences: whether automatic updates are on, the components
/// left out of batch updates, and when automatic updates were last attempted. The app keeps one
/// record in the data root; this value only holds it and decides when a check is due.
struct ManagedUpdatePreferences
{
    /// Six hours between automatic attempts.
    static constexpr qint64 interval = 21600;

    bool automatic = false;
    std::set<QString> excluded; ///< component identifiers such as runtime:php:8.5
    std::optional<QDateTime> lastAutomaticAttempt;

    /// Automatic updates are on and none was attempted in the last six hours.
    bool isDue(const QDateTime &now) const;
    /// When the next automatic check runs: nothing while automatic updates are off, now when none
    /// was attempted yet, else six hours after the last attempt.
    std::optional<QDateTime> nextAutomaticCheck() const;

    /// "runtime:" + "php", "node" or "bun" + ":" + the release line (runtime:php:8.5,
    /// runtime:node:22, runtime:bun:1).
    static QString runtimeID(RuntimeFamily family, const QString &version);

    friend bool operator==(const ManagedUpdatePreferences &, const ManagedUpdatePreferences &) = default;
};

/// "automatic", "excluded" (an array), and "lastAutomaticAttempt" (seconds since 2001-01-01 UTC)
/// only when present.
void to_json(nlohmann::json &json, const ManagedUpdatePreferences &preferences);
/// "automatic" and "excluded" are required. Throws the JSON library's error, or KIVError for a
/// date out of range.
void from_json(const nlohmann::json &json, ManagedUpdatePreferences &preferences);

} // namespace kiv

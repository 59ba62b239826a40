#pragma once

#include <QString>

namespace kiv {

/// The result of the last Composer update check.
struct ComposerUpdateStatus
{
    enum class Kind
    {
        current,        ///< `version` is the latest compatible stable release; nothing newer
        available,      ///< `version` is a newer compatible stable release
        unknownVersion, ///< `version` is the latest, but the installed version is missing or unreadable
        failed,         ///< `version` holds the error's text
        notChecked,
        checking,
    };
    Kind kind = Kind::notChecked;
    QString version;

    friend bool operator==(const ComposerUpdateStatus &, const ComposerUpdateStatus &) = default;
};

} // namespace kiv

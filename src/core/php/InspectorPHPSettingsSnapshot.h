#pragma once

#include <cstdint>
#include <map>

#include <QByteArray>
#include <QString>

#include "core/php/InspectorPHPSetting.h"

namespace kiv {

/// One ini file as read for editing: its bytes and the file facts that prove at save time that
/// nobody changed, replaced or re-linked it in between. A plain value.
struct InspectorPHPSettingsSnapshot
{
    QString path;          ///< the file, links resolved; what a save replaces
    QString requestedPath; ///< the location as asked for, before links were resolved
    QByteArray data;       ///< the whole file at reading time
    /// The file's own assignments, overlaid by the effective values the reader supplied.
    std::map<InspectorPHPSetting, QString> values;
    /// Settings another file overrides; a save refuses to change them.
    std::map<InspectorPHPSetting, QString> overriddenBy;
    std::uint16_t permissions = 0;
    std::int64_t modifiedNanoseconds = 0; ///< modification time since 1970, to the nanosecond
    std::uint64_t fileNumber = 0;

    /// The settings the file itself assigns (undecodable data counts as empty text).
    std::map<InspectorPHPSetting, QString> configuredValues() const;

    friend bool operator==(const InspectorPHPSettingsSnapshot &,
                           const InspectorPHPSettingsSnapshot &) = default;
};

} // namespace kiv

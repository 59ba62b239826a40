#pragma once

#include <array>
#include <optional>

#include <QString>

namespace kiv {

/// The four php.ini settings a user edits without an editor, in the order new lines are written.
enum class InspectorPHPSetting
{
    memoryLimit,
    uploadMaximum,
    postMaximum,
    executionTimeout,
};

const std::array<InspectorPHPSetting, 4> &allInspectorPHPSettings();
/// The ini key: "memory_limit", "upload_max_filesize", "post_max_size", "max_execution_time".
QString rawValue(InspectorPHPSetting setting);
/// Only the exact ini key (case-sensitive, no spaces).
std::optional<InspectorPHPSetting> inspectorPHPSettingFromRawValue(const QString &rawValue);
/// "Memory limit", "Maximum upload", "Maximum POST size", "Execution timeout".
QString title(InspectorPHPSetting setting);
/// "512M or -1", "128M", "128M", "60 seconds".
QString placeholder(InspectorPHPSetting setting);

} // namespace kiv

#include "core/php/InspectorPHPSetting.h"

namespace kiv {

const std::array<InspectorPHPSetting, 4> &allInspectorPHPSettings()
{
    static const std::array<InspectorPHPSetting, 4> settings{
        InspectorPHPSetting::memoryLimit,
        InspectorPHPSetting::uploadMaximum,
        InspectorPHPSetting::postMaximum,
        InspectorPHPSetting::executionTimeout,
    };
    return settings;
}

QString rawValue(InspectorPHPSetting setting)
{
    switch (setting) {
    case InspectorPHPSetting::memoryLimit:
        return QStringLiteral("memory_limit");
    case InspectorPHPSetting::uploadMaximum:
        return QStringLiteral("upload_max_filesize");
    case InspectorPHPSetting::postMaximum:
        return QStringLiteral("post_max_size");
    case InspectorPHPSetting::executionTimeout:
        return QStringLiteral("max_execution_time");
    }
    Q_UNREACHABLE();
}

std::optional<InspectorPHPSetting> inspectorPHPSettingFromRawValue(const QString &value)
{
    for (InspectorPHPSetting setting : allInspectorPHPSettings()) {
        if (rawValue(setting) == value) {
            return setting;
        }
    }
    return std::nullopt;
}

QString title(InspectorPHPSetting setting)
{
    switch (setting) {
    case InspectorPHPSetting::memoryLimit:
        return QStringLiteral("Memory limit");
    case InspectorPHPSetting::uploadMaximum:
        return QStringLiteral("Maximum upload");
    case InspectorPHPSetting::postMaximum:
        return QStringLiteral("Maximum POST size");
    case InspectorPHPSetting::executionTimeout:
        return QStringLiteral("Execution timeout");
    }
    Q_UNREACHABLE();
}

QString placeholder(InspectorPHPSetting setting)
{
    switch (setting) {
    case InspectorPHPSetting::memoryLimit:
        return QStringLiteral("512M or -1");
    case InspectorPHPSetting::uploadMaximum:
    case InspectorPHPSetting::postMaximum:
        return QStringLiteral("128M");
    case InspectorPHPSetting::executionTimeout:
        return QStringLiteral("60 seconds");
    }
    Q_UNREACHABLE();
}

} // namespace kiv

#include "core/software/PHPRuntimeVersion.h"

#include "core/software/RuntimeRuleTypes.h"

namespace kiv {

std::optional<PHPRuntimeVersion> PHPRuntimeVersion::parse(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    return RuntimeRuleTypes::fromRules(front::PHPVersion::parse(RuntimeRuleTypes::view(bytes)));
}

QString PHPRuntimeVersion::releaseLine() const
{
    return QString::number(major) + u'.' + QString::number(minor);
}

std::optional<QString> PHPRuntimeVersion::prereleaseLabel() const
{
    switch (stage) {
    case Stage::alpha:
        return QStringLiteral("Alpha ") + QString::number(sequence);
    case Stage::beta:
        return QStringLiteral("Beta ") + QString::number(sequence);
    case Stage::releaseCandidate:
        return QStringLiteral("RC ") + QString::number(sequence);
    case Stage::stable:
        break;
    }
    return std::nullopt;
}

std::optional<PHPRuntimeVersion::Stage> phpRuntimeStageFromRawValue(int rawValue)
{
    if (rawValue < 0 || rawValue > 3) {
        return std::nullopt;
    }
    return static_cast<PHPRuntimeVersion::Stage>(rawValue);
}

} // namespace kiv

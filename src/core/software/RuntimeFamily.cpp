#include "core/software/RuntimeFamily.h"

#include "core/software/RuntimeRuleTypes.h"

namespace kiv {

QString rawValue(RuntimeFamily family)
{
    switch (family) {
    case RuntimeFamily::php:
        return QStringLiteral("php");
    case RuntimeFamily::node:
        return QStringLiteral("node");
    case RuntimeFamily::bun:
        return QStringLiteral("bun");
    }
    Q_ASSERT(false && "every family has a raw value");
    return {};
}

QString title(RuntimeFamily family)
{
    switch (family) {
    case RuntimeFamily::php:
        return QStringLiteral("PHP");
    case RuntimeFamily::node:
        return QStringLiteral("Node.js");
    case RuntimeFamily::bun:
        return QStringLiteral("Bun");
    }
    Q_ASSERT(false && "every family has a title");
    return {};
}

std::optional<RuntimeFamily> runtimeFamilyFromRawValue(const QString &rawValue)
{
    for (RuntimeFamily family : allRuntimeFamilies) {
        if (kiv::rawValue(family) == rawValue) {
            return family;
        }
    }
    return std::nullopt;
}

std::strong_ordering compareNumericText(QStringView first, QStringView second)
{
    const QByteArray firstBytes = first.toUtf8();
    const QByteArray secondBytes = second.toUtf8();
    return front::compareNumericText(RuntimeRuleTypes::view(firstBytes), RuntimeRuleTypes::view(secondBytes));
}

std::strong_ordering compareVersions(RuntimeFamily family, const QString &first, const QString &second)
{
    const QByteArray firstBytes = first.toUtf8();
    const QByteArray secondBytes = second.toUtf8();
    return front::compareVersions(RuntimeRuleTypes::toRules(family), RuntimeRuleTypes::view(firstBytes),
                                  RuntimeRuleTypes::view(secondBytes));
}

bool isPrereleaseVersion(RuntimeFamily family, const QString &version)
{
    const QByteArray bytes = version.toUtf8();
    return front::isPrereleaseVersion(RuntimeRuleTypes::toRules(family), RuntimeRuleTypes::view(bytes));
}

} // namespace kiv

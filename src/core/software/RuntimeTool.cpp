#include "core/software/RuntimeTool.h"

namespace kiv {

QString rawValue(RuntimeTool tool)
{
    switch (tool) {
    case RuntimeTool::php:
        return QStringLiteral("php");
    case RuntimeTool::node:
        return QStringLiteral("node");
    case RuntimeTool::npm:
        return QStringLiteral("npm");
    case RuntimeTool::npx:
        return QStringLiteral("npx");
    case RuntimeTool::composer:
        return QStringLiteral("composer");
    case RuntimeTool::corepack:
        return QStringLiteral("corepack");
    case RuntimeTool::laravel:
        return QStringLiteral("laravel");
    case RuntimeTool::cpx:
        return QStringLiteral("cpx");
    case RuntimeTool::bun:
        return QStringLiteral("bun");
    case RuntimeTool::bunx:
        return QStringLiteral("bunx");
    }
    Q_ASSERT(false && "every tool has a name");
    return {};
}

std::optional<RuntimeTool> runtimeToolFromRawValue(const QString &text)
{
    for (RuntimeTool tool : allRuntimeTools) {
        if (rawValue(tool) == text) {
            return tool;
        }
    }
    return std::nullopt;
}

RuntimeFamily family(RuntimeTool tool)
{
    switch (tool) {
    case RuntimeTool::node:
    case RuntimeTool::npm:
    case RuntimeTool::npx:
    case RuntimeTool::corepack:
        return RuntimeFamily::node;
    case RuntimeTool::bun:
    case RuntimeTool::bunx:
        return RuntimeFamily::bun;
    case RuntimeTool::php:
    case RuntimeTool::composer:
    case RuntimeTool::laravel:
    case RuntimeTool::cpx:
        return RuntimeFamily::php;
    }
    return RuntimeFamily::php;
}

} // namespace kiv

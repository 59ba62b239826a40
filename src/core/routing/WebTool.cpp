#include "core/routing/WebTool.h"

namespace kiv::WebTools {

QString rawValue(WebTool tool)
{
    switch (tool) {
    case WebTool::caddy:
        return QStringLiteral("caddy");
    case WebTool::mkcert:
        return QStringLiteral("mkcert");
    case WebTool::cloudflared:
        return QStringLiteral("cloudflared");
    }
    Q_UNREACHABLE();
}

std::optional<WebTool> fromRawValue(const QString &name)
{
    for (const WebTool tool : allCases) {
        if (rawValue(tool) == name) {
            return tool;
        }
    }
    return std::nullopt;
}

QString version(WebTool tool)
{
    switch (tool) {
    case WebTool::caddy:
        return QStringLiteral("2.11.7");
    case WebTool::mkcert:
        return QStringLiteral("1.4.4");
    case WebTool::cloudflared:
        return QStringLiteral("2026.10.0");
    }
    Q_UNREACHABLE();
}

QString versionProbeArgument(WebTool tool)
{
    switch (tool) {
    case WebTool::caddy:
        return QStringLiteral("version");
    case WebTool::mkcert:
        return QStringLiteral("-version");
    case WebTool::cloudflared:
        return QStringLiteral("--version");
    }
    Q_UNREACHABLE();
}

bool isArchive(WebTool tool)
{
    return tool != WebTool::mkcert;
}

QString modulePath(WebTool tool)
{
    switch (tool) {
    case WebTool::caddy:
        return QStringLiteral("github.com/caddyserver/caddy/v2");
    case WebTool::mkcert:
        return QStringLiteral("filippo.io/mkcert");
    case WebTool::cloudflared:
        return QStringLiteral("github.com/cloudflare/cloudflared");
    }
    Q_UNREACHABLE();
}

QStringList versionVariables(WebTool tool)
{
    switch (tool) {
    case WebTool::caddy:
        return {modulePath(tool) + QStringLiteral(".CustomVersion")};
    case WebTool::mkcert:
        return {QStringLiteral("main.Version")};
    case WebTool::cloudflared:
        return {QStringLiteral("main.Version"),
                modulePath(tool) + QStringLiteral("/cmd/cloudflared.Version")};
    }
    Q_UNREACHABLE();
}

} // namespace kiv::WebTools

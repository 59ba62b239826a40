#pragma once

#include <array>
#include <optional>

#include <QString>
#include <QStringList>

namespace kiv {

/// The outside programs local domains depend on and that KIV installs itself under `<root>/bin`:
/// the gateway, the certificate tool and the tunnel client.
enum class WebTool
{
    caddy,
    mkcert,
    cloudflared,
};

namespace WebTools {

inline constexpr std::array<WebTool, 3> allCases{WebTool::caddy, WebTool::mkcert, WebTool::cloudflared};

/// "caddy", "mkcert" or "cloudflared": the executable's name and the word receipts store.
QString rawValue(WebTool tool);
/// The tool called exactly `name`, or none.
std::optional<WebTool> fromRawValue(const QString &name);

/// The release KIV is built against ("2.11.7", "1.4.4", "2026.10.0").
QString version(WebTool tool);
/// The single argument that makes the tool print its version.
QString versionProbeArgument(WebTool tool);
/// Whether the release comes as a gzip-compressed tar archive holding the executable (caddy and
/// cloudflared) rather than as the bare executable (mkcert).
bool isArchive(WebTool tool);

/// The Go module path the tool is built from, as its build information names it.
QString modulePath(WebTool tool);
/// The link-time variables (`-X name=value`) through which a build may set the tool's version.
QStringList versionVariables(WebTool tool);

} // namespace WebTools
} // namespace kiv

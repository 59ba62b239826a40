#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <QString>
#include <QUrl>

namespace kiv {

/// The tunnel client's texts: the public-hostname rule, what its output announces, the run
/// configurations KIV writes for it, and the checks of its credentials and connector tokens.
/// Keeps no state.
namespace TunnelConfiguration {

/// The service domain of the random public addresses quick tunnels get.
inline const QString quickTunnelDomain = QStringLiteral("trycloudflare.com");

/// The run configuration of quick tunnels, which keeps the user's own client configuration out.
inline const QString quickConfiguration =
    QStringLiteral("# KIV quick tunnel. Kept separate from your cloudflared configuration.\n");
/// The run configuration of a dashboard-managed connector: its routes live in the dashboard.
inline const QString dashboardConfiguration = QStringLiteral(
    "# Cloudflare dashboard-managed connector. Local route entries do not override remote ingress.\n");

/// Accepts only a hostname already in normal form that is public: not local, not ending in a
/// numeric label. Throws KIVError with one message for every refusal.
void validateHostname(const QString &hostname);

/// True for 32 hexadecimal digits (either case) grouped 8-4-4-4-12 by hyphens.
bool isUUIDText(const QString &text);

/// The readiness address the client's metrics line announces ("http://127.0.0.1:<port>/ready"),
/// or none when the chunk has none or the port lies outside 1024 to 65535.
std::optional<QUrl> readinessURL(const QString &output);
/// The first public quick-tunnel address in the chunk, or none.
std::optional<QUrl> quickURL(const QString &output);

/// The named tunnel's run configuration: the tunnel, its credentials file and one ingress rule
/// per (hostname, port) route, then a catch-all that answers 404. Throws KIVError.
QString namedConfig(const QString &tunnelID, const std::vector<std::pair<QString, std::int64_t>> &routes,
                    const QString &credentialsFile);

/// Checks that the file is a credentials file of `tunnelID`: a regular file under 128,000 bytes
/// holding a JSON object with the matching "TunnelID", a "TunnelSecret" and an "AccountTag".
/// Never shows its contents. Throws KIVError.
void validateCredentials(const QString &credentialsFile, const QString &tunnelID);

/// The tunnel ID (lower case) a connector token names. Throws KIVError for text that is not a
/// bare token or does not decode to one.
QString tokenTunnelID(const QString &token);

} // namespace TunnelConfiguration
} // namespace kiv

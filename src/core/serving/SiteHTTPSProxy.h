#pragma once

#include <cstdint>

#include <QByteArray>
#include <QString>

namespace kiv {

/// The per-site HTTPS proxy's gateway document.
namespace SiteHTTPSProxy {

/// One TLS listener on 127.0.0.1:`httpsPort` with the pair loaded from the two files, relaying
/// to 127.0.0.1:`port`; no admin endpoint, no automatic HTTPS. Pretty-printed, sorted keys.
QByteArray configuration(std::int64_t httpsPort, std::int64_t port, const QString &certificate,
                         const QString &key);

} // namespace SiteHTTPSProxy
} // namespace kiv

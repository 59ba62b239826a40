#pragma once

#include <memory>
#include <optional>

#include <QNetworkProxy>
#include <QSslConfiguration>

class QNetworkAccessManager;

namespace kiv {

class OnDemandNetworkSession;

/// How the connections of a download are made, and the connections downloads share.
/// Production passes none or `shared()` (the system's trust store, no proxy of its own); tests pass
/// the trust of their own certificate authority and a loopback proxy that plays the package host.
struct NetworkSessionConfiguration
{
    std::optional<QSslConfiguration> tls;
    std::optional<QNetworkProxy> proxy;
    /// The one network session the downloads made with this configuration share, so that a
    /// connection to a host (and its TLS session) is reused from one download to the next.
    /// Made by `shared()` with `proxy`; used only on the thread that made it, a download on another
    /// thread opens connections of its own. None: every download opens its own.
    std::shared_ptr<QNetworkAccessManager> connections;
    /// Set when what the downloads reach is started at the first of them: each download then uses
    /// the session it gives instead of this one.
    std::shared_ptr<OnDemandNetworkSession> onDemand;

    /// A configuration with a network session of its own, made on the calling thread. The program
    /// entry builds one and hands it down, so every download of the program shares it.
    static NetworkSessionConfiguration shared(std::optional<QSslConfiguration> tls = std::nullopt,
                                              std::optional<QNetworkProxy> proxy = std::nullopt);
};

} // namespace kiv

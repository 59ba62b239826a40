#pragma once

#include <optional>

#include <QNetworkProxy>
#include <QSslConfiguration>

namespace kiv {

/// How the connections of one download are made.
/// Production passes none (the system's trust store, no proxy of its own); tests pass the trust
/// of their own certificate authority and a loopback proxy that plays the package host.
struct NetworkSessionConfiguration
{
    std::optional<QSslConfiguration> tls;
    std::optional<QNetworkProxy> proxy;
};

} // namespace kiv

#pragma once

#include <optional>
#include <vector>

#include <QString>

namespace kiv {

class ExternalDatabaseManager;
class ServiceManager;

/// One database server a new phpMyAdmin site can be pointed at: a managed MySQL or MariaDB
/// service, or a saved connection to such a server on this computer.
struct DatabaseServerChoice
{
    QString id; ///< the service's or connection's identifier as text
    QString name;
    QString host;
    int port = 0;

    /// "Main · 127.0.0.1:3306"; an IPv6 host in brackets.
    QString title() const;

    /// The managed MySQL and MariaDB services in registry order, then the saved loopback
    /// connections to such servers without a socket, each endpoint listed once.
    static std::vector<DatabaseServerChoice> list(const ServiceManager &services,
                                                  const ExternalDatabaseManager &connections);
};

} // namespace kiv

#pragma once

#include <QString>
#include <QStringList>

namespace kiv {

/// What a successful connection test returned; kept in memory only.
struct ExternalDatabaseProbe
{
    QString version;
    QStringList databases; ///< the databases the account may use, in the server's order

    friend bool operator==(const ExternalDatabaseProbe &, const ExternalDatabaseProbe &) = default;
};

} // namespace kiv

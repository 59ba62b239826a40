#pragma once

#include <QString>

namespace kiv {

/// The last known state of a saved connection, as the pages show it; kept in memory only.
struct ExternalDatabaseStatus
{
    enum class State
    {
        connected,   ///< `text` is the server version
        unavailable, ///< `text` is the failure, the password taken out
        unknown,
        checking,
    };
    State state = State::unknown;
    QString text;

    static ExternalDatabaseStatus connected(QString version)
    {
        return {State::connected, std::move(version)};
    }
    static ExternalDatabaseStatus unavailable(QString message)
    {
        return {State::unavailable, std::move(message)};
    }
    static ExternalDatabaseStatus unknown() { return {State::unknown, {}}; }
    static ExternalDatabaseStatus checking() { return {State::checking, {}}; }

    friend bool operator==(const ExternalDatabaseStatus &, const ExternalDatabaseStatus &) = default;
};

} // namespace kiv

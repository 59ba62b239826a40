#pragma once

#include <optional>

#include <QDateTime>
#include <QString>
#include <QUrl>
#include <QUuid>

namespace kiv {

/// How a site is shared.
enum class TunnelKind
{
    quick,
    named,
    remote,
};

/// "quick", "named" or "remote".
QString text(TunnelKind kind);
/// The kind of a text value; none for any other text.
std::optional<TunnelKind> tunnelKindFrom(const QString &text);

/// The state of one sharing session; a failure carries its message.
class TunnelState
{
public:
    enum class Phase
    {
        starting,
        running,
        stopped,
        failed,
    };

    static TunnelState starting() { return TunnelState(Phase::starting); }
    static TunnelState running() { return TunnelState(Phase::running); }
    static TunnelState stopped() { return TunnelState(Phase::stopped); }
    static TunnelState failed(QString message) { return TunnelState(Phase::failed, std::move(message)); }

    Phase phase() const { return m_phase; }
    /// "Connecting", "Sharing", "Stopped" or "Needs attention".
    QString label() const;
    bool isRunning() const { return m_phase == Phase::running; }
    /// The failure's message; none in every other state.
    std::optional<QString> error() const;
    /// Starting or running: a connector serves (or is about to serve) the session.
    bool isActive() const { return m_phase == Phase::starting || m_phase == Phase::running; }

    friend bool operator==(const TunnelState &, const TunnelState &) = default;

private:
    explicit TunnelState(Phase phase, QString message = {})
        : m_phase(phase)
        , m_message(std::move(message))
    {}
    Phase m_phase;
    QString m_message;
};

/// One site shared through one connector. Kept in memory only.
struct TunnelSession
{
    QUuid id;
    QUuid siteID;
    QString siteName;
    TunnelKind kind = TunnelKind::quick;
    TunnelState state = TunnelState::starting();
    std::optional<QUrl> publicURL; ///< only while running
    QDateTime startedAt;
    QString logPath; ///< `logs/tunnels/<UUID>.log` of the session's connector

    friend bool operator==(const TunnelSession &, const TunnelSession &) = default;
};

} // namespace kiv

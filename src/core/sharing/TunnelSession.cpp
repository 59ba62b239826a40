#include "core/sharing/TunnelSession.h"

namespace kiv {

QString text(TunnelKind kind)
{
    switch (kind) {
    case TunnelKind::quick:
        return QStringLiteral("quick");
    case TunnelKind::named:
        return QStringLiteral("named");
    case TunnelKind::remote:
        return QStringLiteral("remote");
    }
    return {};
}

std::optional<TunnelKind> tunnelKindFrom(const QString &value)
{
    for (const TunnelKind kind : {TunnelKind::quick, TunnelKind::named, TunnelKind::remote}) {
        if (text(kind) == value) {
            return kind;
        }
    }
    return std::nullopt;
}

QString TunnelState::label() const
{
    switch (m_phase) {
    case Phase::starting:
        return QStringLiteral("Connecting");
    case Phase::running:
        return QStringLiteral("Sharing");
    case Phase::stopped:
        return QStringLiteral("Stopped");
    case Phase::failed:
        return QStringLiteral("Needs attention");
    }
    return {};
}

std::optional<QString> TunnelState::error() const
{
    if (m_phase == Phase::failed) {
        return m_message;
    }
    return std::nullopt;
}

} // namespace kiv

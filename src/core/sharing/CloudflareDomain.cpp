#include "core/sharing/CloudflareDomain.h"

namespace kiv {

CloudflareDomainError::CloudflareDomainError(Case which)
    : m_case(which)
    , m_utf8(message().toUtf8())
{}

QString CloudflareDomainError::message() const
{
    switch (m_case) {
    case Case::certificate:
        return QStringLiteral(
            "KIV could not read the connected Cloudflare domain. Reconnect Cloudflare to choose a domain.");
    case Case::unsupportedEndpoint:
        return QStringLiteral("This Cloudflare account uses an unsupported API endpoint.");
    case Case::authorization:
        return QStringLiteral(
            "Cloudflare could not authorize this domain. Reconnect Cloudflare to renew access.");
    case Case::response:
        return QStringLiteral("Cloudflare did not return the authorized domain. Try again.");
    case Case::unavailable:
        return QStringLiteral(
            "KIV could not load your Cloudflare domain. Check your connection and try again.");
    }
    return {};
}

} // namespace kiv

#pragma once

#include <exception>

#include <QByteArray>
#include <QString>

namespace kiv {

/// The account's authorized domain (DNS zone).
struct CloudflareDomain
{
    QString id;   ///< the zone identifier, lower case
    QString name; ///< a public host name

    friend bool operator==(const CloudflareDomain &, const CloudflareDomain &) = default;
};

/// Why the authorized domain could not be found; the message is what the sharing page shows.
class CloudflareDomainError final : public std::exception
{
public:
    enum class Case
    {
        certificate,
        unsupportedEndpoint,
        authorization,
        response,
        unavailable,
    };

    explicit CloudflareDomainError(Case which);
    Case which() const { return m_case; }
    QString message() const;
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    Case m_case;
    QByteArray m_utf8;
};

} // namespace kiv

#pragma once

#include <exception>

#include <QByteArray>
#include <QNetworkReply>
#include <QString>

namespace kiv {

/// A transfer that failed in the network itself (no connection, time-out, lost connection, TLS
/// refused). Like the errors of other basic operations it keeps the platform's own description.
class NetworkTransportError final : public std::exception
{
public:
    NetworkTransportError(QNetworkReply::NetworkError code, QString description);

    QNetworkReply::NetworkError code() const noexcept { return m_code; }
    const QString &description() const noexcept { return m_description; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QNetworkReply::NetworkError m_code;
    QString m_description;
    QByteArray m_utf8;
};

} // namespace kiv

#pragma once

#include <QByteArray>
#include <QNetworkReply>
#include <QString>

#include "core/foundation/ErrorReply.h"

namespace kiv {

/// A transfer that failed in the network itself (no connection, time-out, lost connection, TLS
/// refused). Like the errors of other basic operations it keeps the platform's own description.
class NetworkTransportError final : public KindedError
{
public:
    NetworkTransportError(QNetworkReply::NetworkError code, QString description);

    QNetworkReply::NetworkError code() const noexcept { return m_code; }
    const QString &description() const noexcept { return m_description; }
    const char *what() const noexcept override { return m_utf8.constData(); }
    ErrorKind kind() const noexcept override { return ErrorKind::network; }
    QString sentence() const override { return m_description; }

private:
    QNetworkReply::NetworkError m_code;
    QString m_description;
    QByteArray m_utf8;
};

} // namespace kiv

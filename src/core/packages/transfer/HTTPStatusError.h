#pragma once

#include <QByteArray>
#include <QString>

#include "core/foundation/ErrorReply.h"

namespace kiv {

/// A download answered with a status other than 200. Callers catch it by type to write their
/// own sentence from the three fields; its own text names the product, the host and the status.
class HTTPStatusError final : public KindedError
{
public:
    HTTPStatusError(int statusCode, QString host, QString productName);

    int statusCode() const noexcept { return m_statusCode; }
    /// The host of the response URL, or "upstream" when it has none.
    const QString &host() const noexcept { return m_host; }
    const QString &productName() const noexcept { return m_productName; }
    void setProductName(QString productName);

    /// "The PHP download server at packages.example returned HTTP 503. Try Check for Updates again."
    QString description() const;
    const char *what() const noexcept override { return m_utf8.constData(); }
    ErrorKind kind() const noexcept override { return ErrorKind::http; }
    QString sentence() const override { return description(); }

private:
    int m_statusCode;
    QString m_host;
    QString m_productName;
    QByteArray m_utf8;
};

} // namespace kiv

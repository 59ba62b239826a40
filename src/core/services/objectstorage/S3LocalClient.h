#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"

namespace kiv {

/// The answer of one request to a local object store.
struct S3LocalResponse
{
    int statusCode = 0;
    QByteArray body; ///< at most 4,000,000 bytes
};

/// A request ready to send: signed with AWS Signature Version 4 for one moment.
struct S3SignedRequest
{
    QUrl url;
    QByteArray method;
    int timeoutMilliseconds = 15'000;
    /// In the order they are set: Host, x-amz-content-sha256, x-amz-date, Authorization.
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
};

/// A client of the S3 interface of one running object-storage instance on 127.0.0.1. It holds no
/// connection; each request opens its own session without proxy, cookies, caches or redirects,
/// and with TLS trusts only the local certificate authority for the name 127.0.0.1.
struct S3LocalClient
{
    int port = 0;
    QString accessKey;
    QString secretKey;
    /// The local authority's PEM certificate; present exactly when the instance serves HTTPS.
    std::optional<QByteArray> authority;

    static constexpr qint64 largestBody = 4'000'000;

    /// Validates and signs a request for `date`; a pure function, so a fixed date reproduces it
    /// byte for byte. Throws KIVError("The local storage request is invalid.").
    S3SignedRequest signedRequest(const QByteArray &method, const QString &path, const QByteArray &payload,
                                  const QDateTime &date) const;

    /// Signs for now, sends and reads the answer; the status is not interpreted. Throws KIVError
    /// for an unexpected or oversized answer, the network error's sentence otherwise.
    QCoro::Task<S3LocalResponse> request(QByteArray method, QString path, QByteArray payload,
                                         CancellationToken cancel = {}) const;
};

} // namespace kiv

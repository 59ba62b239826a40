#include "core/services/objectstorage/S3LocalClient.h"

#include <memory>

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslError>

#include <qcoro/qcoronetworkreply.h>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/packages/transfer/ReplyCancellation.h"

namespace kiv {

namespace {

const QByteArray signedHeaders = "host;x-amz-content-sha256;x-amz-date";
const QByteArray region = "us-east-1";

QByteArray hmac(const QByteArray &key, const QByteArray &text)
{
    return QMessageAuthenticationCode::hash(text, key, QCryptographicHash::Sha256);
}

QByteArray sha256Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

void validate(const S3LocalClient &client, const QByteArray &method, const QString &path)
{
    static const QRegularExpression pathPattern(QStringLiteral("^/[a-z0-9./_-]*$"));
    static const QRegularExpression keyForbidden(QStringLiteral("[\\s/,]"));
    const bool valid = client.port >= 1024 && client.port <= 65534 &&
                       (method == "GET" || method == "PUT" || method == "DELETE" || method == "HEAD") &&
                       path.startsWith(u'/') && !path.startsWith(QStringLiteral("//")) &&
                       !path.endsWith(u'\n') && pathPattern.match(path).hasMatch() &&
                       !path.contains(QStringLiteral("..")) && !client.accessKey.isEmpty() &&
                       client.accessKey.size() <= 128 && !client.accessKey.contains(keyForbidden);
    if (!valid) {
        throw KIVError(QStringLiteral("The local storage request is invalid."));
    }
}

/// True for a failure of the connection or of the HTTP framing, as opposed to the errors the
/// HTTP client derives from a complete answer's status code, which the caller interprets.
bool isTransportError(QNetworkReply::NetworkError error)
{
    return (error > QNetworkReply::NoError && error <= QNetworkReply::UnknownNetworkError) ||
           error == QNetworkReply::ProtocolUnknownError || error == QNetworkReply::ProtocolFailure;
}

const QString unexpected = QStringLiteral("The local storage service returned an unexpected response.");
const QString tooLarge = QStringLiteral("The bucket response exceeds KIV's 4 MB limit.");

/// The signed request for the network alone, over HTTP/1.1, trusting only `authority` for TLS.
QNetworkRequest networkRequest(const S3SignedRequest &signedRequest,
                               const std::optional<QByteArray> &authority)
{
    QNetworkRequest request(signedRequest.url);
    request.setTransferTimeout(signedRequest.timeoutMilliseconds);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    for (const auto &[name, value] : signedRequest.headers) {
        request.setRawHeader(name, value);
    }
    if (authority) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        const QList<QSslCertificate> anchors = QSslCertificate::fromData(*authority, QSsl::Pem);
        // Only the local authority is trusted; an empty list would fall back to nothing at all.
        tls.setCaCertificates(anchors);
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        request.setSslConfiguration(tls);
    }
    return request;
}

} // namespace

S3SignedRequest S3LocalClient::signedRequest(const QByteArray &method, const QString &path,
                                             const QByteArray &payload, const QDateTime &date) const
{
    validate(*this, method, path);
    const QByteArray host = "127.0.0.1:" + QByteArray::number(port);
    const QByteArray pathBytes = path.toLatin1();
    const QByteArray stamp = date.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toLatin1();
    const QByteArray day = stamp.left(8);
    const QByteArray payloadHash = sha256Hex(payload);
    const QByteArray canonicalHeaders =
        "host:" + host + "\nx-amz-content-sha256:" + payloadHash + "\nx-amz-date:" + stamp + '\n';
    const QByteArray canonicalRequest =
        method + '\n' + pathBytes + "\n\n" + canonicalHeaders + '\n' + signedHeaders + '\n' + payloadHash;
    const QByteArray scope = day + '/' + region + "/s3/aws4_request";
    const QByteArray stringToSign =
        "AWS4-HMAC-SHA256\n" + stamp + '\n' + scope + '\n' + sha256Hex(canonicalRequest);
    QByteArray key = hmac("AWS4" + secretKey.toUtf8(), day);
    key = hmac(key, region);
    key = hmac(key, "s3");
    key = hmac(key, "aws4_request");
    const QByteArray signature = hmac(key, stringToSign).toHex();

    S3SignedRequest request;
    request.url = QUrl(QString::fromLatin1((authority ? "https://" : "http://") + host + pathBytes));
    request.method = method;
    request.body = payload;
    request.headers = {{"Host", host},
                       {"x-amz-content-sha256", payloadHash},
                       {"x-amz-date", stamp},
                       {"Authorization", "AWS4-HMAC-SHA256 Credential=" + accessKey.toUtf8() + '/' + scope +
                                             ", SignedHeaders=" + signedHeaders +
                                             ", Signature=" + signature}};
    return request;
}

QCoro::Task<S3LocalResponse> S3LocalClient::request(QByteArray method, QString path, QByteArray payload,
                                                    CancellationToken cancel) const
{
    const S3SignedRequest signedRequest =
        this->signedRequest(method, path, payload, QDateTime::currentDateTimeUtc());
    const int expectedPort = port;
    // One session per request: nothing is shared, cached or remembered between requests.
    QNetworkAccessManager session;
    session.setProxy(QNetworkProxy::NoProxy);
    session.setCookieJar(nullptr);
    session.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    const QNetworkRequest request = networkRequest(signedRequest, authority);
    const QByteArray body = signedRequest.body;
    std::unique_ptr<QNetworkReply> reply(
        session.sendCustomRequest(request, signedRequest.method, body.isEmpty() ? QByteArray() : body));
    QByteArray received;
    bool refused = false;
    QString refusal;
    QNetworkReply *raw = reply.get();
    QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, [&] {
        const QUrl url = raw->url();
        const QVariant length = raw->header(QNetworkRequest::ContentLengthHeader);
        if (url.host() != QStringLiteral("127.0.0.1") || url.port() != expectedPort ||
            (length.isValid() && length.toLongLong() > largestBody)) {
            refused = true;
            refusal = unexpected;
            raw->abort();
        }
    });
    QObject::connect(raw, &QNetworkReply::readyRead, raw, [&] {
        received += raw->readAll();
        if (received.size() > largestBody) {
            refused = true;
            refusal = tooLarge;
            raw->abort();
        }
    });
    const auto registration = abortOnCancel(raw, cancel);
    if (!raw->isFinished()) {
        co_await qCoro(raw).waitForFinished(std::chrono::seconds(20));
    }
    cancel.throwIfCancelled();
    if (refused) {
        throw KIVError(refusal);
    }
    if (!raw->isFinished()) {
        // A server that keeps trickling bytes never trips the transfer time-out; what arrived so
        // far is not an answer.
        raw->abort();
        throw KIVError(QStringLiteral("The local storage service did not finish its answer in time."));
    }
    received += raw->readAll();
    if (received.size() > largestBody) {
        throw KIVError(tooLarge);
    }
    const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        if (raw->error() != QNetworkReply::NoError) {
            throw KIVError(QStringLiteral("The local storage service could not be reached: %1.")
                               .arg(raw->errorString()));
        }
        throw KIVError(unexpected);
    }
    // The announced length describes a body only where one is sent: not for HEAD, 204 or 304.
    const QVariant length = raw->header(QNetworkRequest::ContentLengthHeader);
    const bool hasBody = method != "HEAD" && status.toInt() != 204 && status.toInt() != 304;
    if (isTransportError(raw->error()) ||
        (hasBody && length.isValid() && length.toLongLong() != received.size())) {
        throw KIVError(QStringLiteral("The local storage service ended its answer before it was complete."));
    }
    co_return S3LocalResponse{status.toInt(), received};
}

} // namespace kiv

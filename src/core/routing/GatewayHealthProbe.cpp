#include "core/routing/GatewayHealthProbe.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>

#include "core/foundation/NextSignal.h"
#include "core/routing/GatewayConfiguration.h"

namespace kiv::GatewayHealthProbe {

namespace {

/// More than any token; a longer body is a wrong answer whatever it holds.
constexpr qint64 largestBody = 4'096;

bool isTokenAnswer(QNetworkReply &reply, const QString &token)
{
    if (reply.error() != QNetworkReply::NoError) {
        return false;
    }
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || status.toInt() != 200) {
        return false;
    }
    const QByteArray body = reply.read(largestBody + 1);
    if (body.size() > largestBody) {
        return false;
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(body);
    return !decoder.hasError() && text == token;
}

} // namespace

QCoro::Task<bool> probe(std::int64_t port, QString token)
{
    QNetworkAccessManager client;
    // A proxy from the environment must not see, or answer for, a loopback health check. The
    // client, with its in-memory cookies, ends with this call.
    client.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(
        QUrl(QStringLiteral("http://127.0.0.1:") + QString::number(port) + GatewayConfiguration::healthPath));
    request.setTransferTimeout(requestTimeoutMilliseconds);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // The answer must come from the port asked: a redirect to another server proves nothing.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    std::unique_ptr<QNetworkReply> reply(client.get(request));

    QTimer resourceLimit;
    resourceLimit.setSingleShot(true);
    QObject::connect(&resourceLimit, &QTimer::timeout, reply.get(), &QNetworkReply::abort);
    resourceLimit.start(resourceTimeoutMilliseconds);
    if (!reply->isFinished()) {
        co_await NextSignal(reply.get(), &QNetworkReply::finished);
    }
    const bool answered = isTokenAnswer(*reply, token);
    reply->abort();
    co_return answered;
}

} // namespace kiv::GatewayHealthProbe

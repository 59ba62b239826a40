#include "core/packages/transfer/TrustedHTTPTransfer.h"

#include <utility>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include "core/foundation/CancellationError.h"
#include "core/foundation/NextSignal.h"
#include "core/packages/transfer/NetworkTransportError.h"
#include "core/packages/transfer/OnDemandNetworkSession.h"

namespace kiv {

namespace {

bool isRedirectStatus(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

/// Whether `target` still holds every escape the server wrote in `location`. Qt decodes escapes of
/// ordinary characters while parsing ("KIV%2Edmg" becomes "KIV.dmg"), so the origin check would
/// judge an address other than the one written.
bool keepsEscapes(const QByteArray &location, const QUrl &target)
{
    return location.count('%') <= target.toString(QUrl::FullyEncoded).count(QLatin1Char('%'));
}

/// The session's shared connections when they may be used on this thread (a QNetworkAccessManager
/// serves only the thread it lives on), otherwise none.
QNetworkAccessManager *sharedConnections(const std::optional<NetworkSessionConfiguration> &session)
{
    if (!session || !session->connections || session->connections->thread() != QThread::currentThread()) {
        return nullptr;
    }
    return session->connections.get();
}

} // namespace

TrustedHTTPTransfer::TrustedHTTPTransfer(Settings settings, Hooks hooks)
    : m_settings(std::move(settings))
    , m_hooks(std::move(hooks))
    , m_silenceTimer(new QTimer(this))
    , m_resourceTimer(new QTimer(this))
{
    m_manager = sharedConnections(m_settings.session);
    if (m_manager == nullptr) {
        m_manager = new QNetworkAccessManager(this);
        if (m_settings.session && m_settings.session->proxy) {
            m_manager->setProxy(*m_settings.session->proxy);
        }
    }
    m_silenceTimer->setSingleShot(true);
    m_resourceTimer->setSingleShot(true);
    const auto timedOut = [this] {
        finish(std::make_exception_ptr(
            NetworkTransportError(QNetworkReply::TimeoutError, QStringLiteral("The request timed out."))));
    };
    connect(m_silenceTimer, &QTimer::timeout, this, timedOut);
    connect(m_resourceTimer, &QTimer::timeout, this, timedOut);
}

TrustedHTTPTransfer::~TrustedHTTPTransfer()
{
    dropReply();
}

QCoro::Task<> TrustedHTTPTransfer::run(QUrl url, Settings settings, Hooks hooks, CancellationToken cancel)
{
    cancel.throwIfCancelled();
    if (settings.session && settings.session->onDemand) {
        // The host is started now, by the first download that needs it; the request's timers run
        // only once it serves.
        const std::shared_ptr<OnDemandNetworkSession> far = settings.session->onDemand;
        settings.session = co_await far->ready();
        cancel.throwIfCancelled();
    }
    std::unique_ptr<TrustedHTTPTransfer> transfer(
        new TrustedHTTPTransfer(std::move(settings), std::move(hooks)));
    TrustedHTTPTransfer *const target = transfer.get();
    {
        // The token may fire on any thread; the transfer is only touched on its own. Declared
        // after `transfer`, the registration ends (and waits for a running callback) first.
        CancellationToken::Registration registration = cancel.onCancel([target] {
            QMetaObject::invokeMethod(
                target, [target] { target->finish(std::make_exception_ptr(CancellationError())); },
                Qt::QueuedConnection);
        });
        target->start(url);
        if (!target->m_finished) {
            co_await NextSignal(target, &TrustedHTTPTransfer::ended);
        }
    }
    if (target->m_error) {
        cancel.throwIfCancelled();
        std::rethrow_exception(target->m_error);
    }
    cancel.throwIfCancelled();
}

void TrustedHTTPTransfer::start(const QUrl &url)
{
    dropReply();
    m_headAccepted = false;
    QNetworkRequest request(url);
    if (m_settings.session && m_settings.session->tls) {
        request.setSslConfiguration(*m_settings.session->tls);
    }
    // Redirects are followed here, one hop at a time, so that each target meets the origin check
    // before anything is sent to it.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    // A shared session keeps its connections, not what one server asked to be sent to the next.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    for (const auto &[name, value] : m_settings.headers) {
        request.setRawHeader(name, value);
    }
    m_reply = m_manager->get(request);
    connect(m_reply, &QNetworkReply::metaDataChanged, this, &TrustedHTTPTransfer::headArrived);
    connect(m_reply, &QNetworkReply::readyRead, this, &TrustedHTTPTransfer::bodyAvailable);
    connect(m_reply, &QNetworkReply::finished, this, &TrustedHTTPTransfer::replyFinished);
    connect(m_reply, &QNetworkReply::downloadProgress, this, &TrustedHTTPTransfer::restartSilenceTimer);
    connect(m_reply, &QNetworkReply::encrypted, this, &TrustedHTTPTransfer::restartSilenceTimer);
    restartSilenceTimer();
    if (!m_resourceTimer->isActive()) {
        m_resourceTimer->start(m_settings.resourceTimeout);
    }
}

void TrustedHTTPTransfer::restartSilenceTimer()
{
    if (!m_finished) {
        m_silenceTimer->start(m_settings.requestTimeout);
    }
}

TrustedHTTPTransfer::ResponseHead TrustedHTTPTransfer::currentHead() const
{
    const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    return ResponseHead{
        .isHTTP = status.isValid(),
        .url = m_reply->url(),
        .statusCode = status.isValid() ? status.toInt() : 0,
        .announcedLength = length.isValid() ? length.toLongLong() : -1,
    };
}

void TrustedHTTPTransfer::headArrived()
{
    if (m_finished || m_headAccepted || m_reply == nullptr) {
        return;
    }
    const ResponseHead head = currentHead();
    try {
        const QVariant location = m_reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
        if (head.isHTTP && isRedirectStatus(head.statusCode) && location.isValid()) {
            const QUrl target = m_reply->url().resolved(location.toUrl());
            if (target.isValid() && keepsEscapes(m_reply->rawHeader("Location"), target) &&
                m_settings.acceptsURL && m_settings.acceptsURL(target)) {
                if (++m_redirectCount > m_settings.largestRedirectCount) {
                    throw NetworkTransportError(QNetworkReply::TooManyRedirectsError,
                                                QStringLiteral("The server redirected too many times."));
                }
                start(target);
                return;
            }
            if (m_hooks.redirectRefused) {
                m_hooks.redirectRefused(target, head);
            }
        }
        m_headAccepted = true;
        if (m_hooks.responseArrived) {
            m_hooks.responseArrived(head);
        }
    } catch (...) {
        finish(std::current_exception());
    }
}

void TrustedHTTPTransfer::bodyAvailable()
{
    if (m_finished || m_reply == nullptr) {
        return;
    }
    if (!m_headAccepted) {
        headArrived();
        if (m_finished || m_reply == nullptr || !m_headAccepted) {
            return;
        }
    }
    const QByteArray chunk = m_reply->readAll();
    if (chunk.isEmpty()) {
        return;
    }
    try {
        if (m_hooks.bodyArrived) {
            m_hooks.bodyArrived(chunk);
        }
    } catch (...) {
        finish(std::current_exception());
    }
}

void TrustedHTTPTransfer::replyFinished()
{
    if (m_finished || m_reply == nullptr) {
        return;
    }
    const QNetworkReply::NetworkError error = m_reply->error();
    const bool hasStatus = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    // A response can end before its head was announced separately (an error page, an empty
    // body); judge its head and take what is left of its body first.
    if (!m_headAccepted && hasStatus) {
        headArrived();
        if (m_finished || m_reply == nullptr) {
            return;
        }
    }
    if (m_headAccepted) {
        bodyAvailable();
        if (m_finished) {
            return;
        }
    }
    // Qt also reports an HTTP error status as a reply error; the hooks judged the status with
    // the head, so only a failure of the network or of the protocol is left here.
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool reportsStatus =
        hasStatus && status >= 400 &&
        ((error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError) ||
         (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError));
    if (error != QNetworkReply::NoError && !reportsStatus) {
        finish(std::make_exception_ptr(NetworkTransportError(error, m_reply->errorString())));
        return;
    }
    // A reply that ends without an error and without an HTTP status is no response the hooks
    // could have judged; taking it as success would skip every check of the response.
    if (!hasStatus) {
        finish(std::make_exception_ptr(NetworkTransportError(
            QNetworkReply::ProtocolFailure, QStringLiteral("The server sent no HTTP response."))));
        return;
    }
    finish(nullptr);
}

void TrustedHTTPTransfer::finish(std::exception_ptr error)
{
    if (m_finished) {
        return;
    }
    m_finished = true;
    m_error = std::move(error);
    m_silenceTimer->stop();
    m_resourceTimer->stop();
    dropReply();
    Q_EMIT ended();
}

void TrustedHTTPTransfer::dropReply()
{
    if (m_reply == nullptr) {
        return;
    }
    QNetworkReply *reply = std::exchange(m_reply, nullptr);
    disconnect(reply, nullptr, this, nullptr);
    // Deleting the reply stops its request. It is not aborted first: Qt 6.4 may have queued an
    // error for it already (an error status judged with the head), and that error reaching an
    // aborted reply is reported as a second error ("must only be called once"). The queued
    // events are delivered before the deferred deletion and reach no slot of ours.
    reply->deleteLater();
}

} // namespace kiv

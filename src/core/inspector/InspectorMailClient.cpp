#include "core/inspector/InspectorMailClient.h"

#include <algorithm>
#include <set>

#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrlQuery>

#include <nlohmann/json.hpp>
#include <qcoro/qcoronetworkreply.h>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/packages/transfer/NetworkTransportError.h"
#include "core/packages/transfer/ReplyCancellation.h"

namespace kiv {

namespace {

constexpr qint64 answerLimit = 8'000'000;
constexpr qint64 attachmentLimit = 25'000'000;
constexpr int pageSize = 100;
constexpr std::int64_t reviewLimit = 100'000;
constexpr std::size_t deletionBatch = 1'000;
/// The longest a server may go quiet, and the longest a whole answer may take.
constexpr int quietLimitMilliseconds = 8'000;
constexpr int transferLimitMilliseconds = 20'000;

const QString unavailable =
    QStringLiteral("The local mail server could not complete this request. Check that Mailpit is running.");

/// A record decoded from the mail catcher's answer. The JSON reader's own text names its
/// internals and may quote mail content, so a broken answer gets one sentence of ours instead.
template <typename Record> Record decodedAnswer(const QByteArray &answer)
{
    try {
        return Record::decode(answer);
    } catch (const nlohmann::json::exception &) {
        throw KIVError(QStringLiteral("The local mail server sent an answer KIV could not read."));
    }
}

/// Keeps nothing: the mail catcher's answers never leave cookies behind.
class NoCookies final : public QNetworkCookieJar
{
public:
    bool setCookiesFromUrl(const QList<QNetworkCookie> &, const QUrl &) override { return false; }
    QList<QNetworkCookie> cookiesForUrl(const QUrl &) const override { return {}; }
};

QString messagePath(const QString &id)
{
    return QStringLiteral("/api/v1/message/") + InspectorMailClient::component(id);
}

QUrl requestURL(const QString &base, const QString &path, const InspectorMailClient::Query &query)
{
    QUrl url(base);
    url.setPath(path);
    if (!query.empty()) {
        QStringList items;
        for (const auto &[name, value] : query) {
            // Encoded here so a value stays one value whatever it holds ("&", "=", "+", " ").
            items << QString::fromLatin1(QUrl::toPercentEncoding(name)) + QLatin1Char('=') +
                         QString::fromLatin1(QUrl::toPercentEncoding(value));
        }
        url.setQuery(items.join(QLatin1Char('&')), QUrl::StrictMode);
    }
    return url;
}

/// A request for JSON from the network alone, given up after a quiet spell.
QNetworkRequest jsonRequest(const QUrl &url, bool hasBody)
{
    QNetworkRequest request(url);
    request.setRawHeader("Accept", "application/json");
    if (hasBody) {
        request.setRawHeader("Content-Type", "application/json");
    }
    request.setTransferTimeout(quietLimitMilliseconds);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    return request;
}

/// The whole body of a finished reply with the rest of it read; throws when it is over `limit`,
/// not a success or broke off.
QByteArray finishedBody(QNetworkReply *raw, QByteArray received, qint64 limit)
{
    received += raw->readAll();
    if (received.size() > limit) {
        throw KIVError(QStringLiteral("This message exceeds KIV\u2019s preview size limit."));
    }
    const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        if (raw->error() != QNetworkReply::NoError) {
            throw NetworkTransportError(raw->error(), raw->errorString());
        }
        throw KIVError(unavailable);
    }
    if (status.toInt() < 200 || status.toInt() > 299) {
        throw KIVError(unavailable);
    }
    const QNetworkReply::NetworkError error = raw->error();
    if (error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied) {
        throw NetworkTransportError(error, raw->errorString()); // the answer broke off
    }
    return received;
}

} // namespace

InspectorMailClient::InspectorMailClient(int port)
    : m_port(port)
{
    if (port < 1024 || port > 65535) {
        throw KIVError(QStringLiteral("The mail service port is invalid."));
    }
    m_session = std::make_unique<QNetworkAccessManager>();
    m_session->setProxy(QNetworkProxy::NoProxy);
    m_session->setCookieJar(new NoCookies);
    m_session->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

InspectorMailClient::~InspectorMailClient() = default;

QString InspectorMailClient::baseURL() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

QString InspectorMailClient::component(const QString &id)
{
    const bool safe = !id.isEmpty() && id.size() <= 199 && id != QLatin1String(".") &&
                      id != QLatin1String("..") && std::all_of(id.begin(), id.end(), [](QChar character) {
                          return (character >= u'a' && character <= u'z') ||
                                 (character >= u'A' && character <= u'Z') ||
                                 (character >= u'0' && character <= u'9') || character == u'-' ||
                                 character == u'_' || character == u'.';
                      });
    if (!safe) {
        throw KIVError(QStringLiteral("The mail server returned an invalid message identifier."));
    }
    return id;
}

QCoro::Task<QByteArray> InspectorMailClient::request(QString path, Query query, QByteArray method,
                                                     std::optional<QByteArray> body, qint64 limit,
                                                     CancellationToken cancel)
{
    cancel.throwIfCancelled();
    const QNetworkRequest request = jsonRequest(requestURL(baseURL(), path, query), body.has_value());
    std::unique_ptr<QNetworkReply> reply(body ? m_session->sendCustomRequest(request, method, *body)
                                              : m_session->sendCustomRequest(request, method));
    QNetworkReply *raw = reply.get();
    QByteArray received;
    std::optional<QString> refusal;
    bool draining = false;
    QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, [&] {
        if (refusal) {
            return;
        }
        // A failing answer is refused for its status, whatever size it announces. It is not
        // aborted: Qt fails such a reply itself when it ends, and a second failure breaks the
        // reply's state. Its body is read and dropped until then.
        const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299)) {
            refusal = unavailable;
            draining = true;
            return;
        }
        const QVariant length = raw->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > limit) {
            refusal =
                QStringLiteral("This message is too large to preview. Open it in Mailpit to inspect it.");
            abortSoon(raw);
        } else if (length.isValid() && length.toLongLong() > 0) {
            received.reserve(length.toLongLong());
        }
    });
    QObject::connect(raw, &QNetworkReply::readyRead, raw, [&] {
        if (draining) {
            raw->readAll();
            return;
        }
        if (refusal) {
            return;
        }
        received += raw->readAll();
        if (received.size() > limit) {
            refusal = QStringLiteral("This message exceeds KIV\u2019s preview size limit.");
            abortSoon(raw);
        }
    });
    const auto registration = abortOnCancel(raw, cancel);
    if (!raw->isFinished()) {
        co_await qCoro(raw).waitForFinished(std::chrono::milliseconds(transferLimitMilliseconds));
    }
    cancel.throwIfCancelled();
    if (refusal) {
        throw KIVError(*refusal);
    }
    if (!raw->isFinished()) {
        raw->abort();
        throw NetworkTransportError(QNetworkReply::TimeoutError, QStringLiteral("The request timed out."));
    }
    co_return finishedBody(raw, std::move(received), limit);
}

QCoro::Task<InspectorMailPage> InspectorMailClient::messages(QString search, std::int64_t offset,
                                                             CancellationToken cancel)
{
    Query query{{QStringLiteral("limit"), QString::number(pageSize)},
                {QStringLiteral("start"), QString::number(std::max<std::int64_t>(offset, 0))}};
    if (!search.isEmpty()) {
        query.emplace_back(QStringLiteral("query"), search);
    }
    const QString path =
        search.isEmpty() ? QStringLiteral("/api/v1/messages") : QStringLiteral("/api/v1/search");
    const QByteArray answer =
        co_await request(path, std::move(query), "GET", std::nullopt, answerLimit, cancel);
    co_return decodedAnswer<InspectorMailPage>(answer);
}

QCoro::Task<InspectorMailMessage> InspectorMailClient::message(QString id, CancellationToken cancel)
{
    const QString path = messagePath(id);
    const Query none;
    const QByteArray body = co_await request(path, none, "GET", std::nullopt, answerLimit, cancel);
    co_return decodedAnswer<InspectorMailMessage>(body);
}

QCoro::Task<QString> InspectorMailClient::raw(QString id, CancellationToken cancel)
{
    const QString path = messagePath(id) + QStringLiteral("/raw");
    const Query none;
    const QByteArray body = co_await request(path, none, "GET", std::nullopt, answerLimit, cancel);
    co_return QString::fromUtf8(body);
}

QCoro::Task<QString> InspectorMailClient::headers(QString id, CancellationToken cancel)
{
    const QString path = messagePath(id) + QStringLiteral("/headers");
    const Query none;
    const QByteArray body = co_await request(path, none, "GET", std::nullopt, answerLimit, cancel);
    const nlohmann::json parsed = nlohmann::json::parse(body.constBegin(), body.constEnd(), nullptr, false);
    if (parsed.is_object() || parsed.is_array()) {
        try {
            // nlohmann's objects keep their keys sorted.
            co_return QString::fromStdString(parsed.dump(2));
        } catch (const nlohmann::json::exception &) {
        }
    }
    co_return QString::fromUtf8(body);
}

QCoro::Task<QByteArray> InspectorMailClient::attachment(QString messageID, QString partID,
                                                        CancellationToken cancel)
{
    const QString path = messagePath(messageID) + QStringLiteral("/part/") + component(partID);
    const Query none;
    co_return co_await request(path, none, "GET", std::nullopt, attachmentLimit, cancel);
}

QCoro::Task<InspectorMailDeletionReview> InspectorMailClient::reviewDeletion(std::optional<QString> inbox,
                                                                             CancellationToken cancel)
{
    std::set<QString> ids;
    std::int64_t offset = 0;
    while (true) {
        const InspectorMailPage page = co_await messages(QString(), offset, cancel);
        for (const InspectorMailSummary &summary : page.messages) {
            if (!inbox || summary.inbox() == *inbox) {
                ids.insert(summary.id);
            }
        }
        offset += static_cast<std::int64_t>(page.messages.size());
        // The first page already tells the size of the whole store: an inbox over the limit is
        // refused then, not after every page of it has been read.
        if (offset > reviewLimit || page.total > reviewLimit) {
            throw KIVError(
                QStringLiteral("This inbox exceeds the 100,000-message review limit. Narrow the inbox "
                               "or manage it in Mailpit."));
        }
        if (page.messages.empty() || offset >= page.total) {
            break;
        }
        cancel.throwIfCancelled();
    }
    co_return InspectorMailDeletionReview{.messageIDs = std::vector<QString>(ids.begin(), ids.end()),
                                          .inbox = inbox,
                                          .preparedAt = QDateTime::currentDateTimeUtc(),
                                          .port = m_port};
}

QCoro::Task<> InspectorMailClient::deleteReviewed(InspectorMailDeletionReview review,
                                                  CancellationToken cancel)
{
    if (review.port != m_port) {
        throw KIVError(QStringLiteral(
            "The mail service changed after this deletion was reviewed. Review the inbox again."));
    }
    if (review.messageIDs.empty()) {
        throw KIVError(QStringLiteral("There are no reviewed messages to delete."));
    }
    for (std::size_t start = 0; start < review.messageIDs.size(); start += deletionBatch) {
        cancel.throwIfCancelled();
        const auto first = review.messageIDs.begin() + static_cast<std::ptrdiff_t>(start);
        const auto last =
            review.messageIDs.begin() +
            static_cast<std::ptrdiff_t>(std::min(start + deletionBatch, review.messageIDs.size()));
        std::vector<QString> batch(first, last);
        co_await deleteMessages(std::move(batch), cancel);
    }
}

QCoro::Task<> InspectorMailClient::deleteMessages(std::vector<QString> ids, CancellationToken cancel)
{
    if (ids.empty()) {
        throw KIVError(QStringLiteral("Select a message to delete."));
    }
    nlohmann::json list = nlohmann::json::array();
    for (const QString &id : ids) {
        list.push_back(component(id).toStdString());
    }
    const nlohmann::json object{{"IDs", list}};
    const std::optional<QByteArray> body = QByteArray::fromStdString(object.dump());
    const Query none;
    co_await request(QStringLiteral("/api/v1/messages"), none, "DELETE", body, answerLimit, cancel);
}

} // namespace kiv

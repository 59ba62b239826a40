#include "core/sharing/CloudflareDomainDiscovery.h"

#include <memory>

#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <nlohmann/json.hpp>
#include <qcoro/qcoronetworkreply.h>

#include "core/foundation/BoundedFile.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/NextSignal.h"
#include "core/sharing/TunnelConfiguration.h"

namespace kiv {

namespace {

constexpr qsizetype largestAnswer = 127'999;
constexpr qsizetype largestCache = 16'383;
constexpr auto exchangeDeadline = std::chrono::seconds(20);

[[noreturn]] void badResponse()
{
    throw CloudflareDomainError(CloudflareDomainError::Case::response);
}

bool isPublicHostname(const QString &name)
{
    try {
        TunnelConfiguration::validateHostname(name);
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

CloudflareDomainDiscovery::CloudflareDomainDiscovery(Transport transport, CloudflareEndpoints endpoints)
    : m_transport(std::move(transport))
    , m_endpoints(std::move(endpoints))
{
    if (!m_transport) {
        m_transport = [](QNetworkRequest request, CancellationToken cancel) {
            return CloudflareDomainDiscovery::request(std::move(request), cancel);
        };
    }
}

QCoro::Task<CloudflareDomainDiscovery::Response>
CloudflareDomainDiscovery::request(QNetworkRequest request, CancellationToken cancel,
                                   std::optional<QSslConfiguration> tls, std::optional<QNetworkProxy> proxy)
{
    QNetworkAccessManager client;
    client.setProxy(proxy.value_or(QNetworkProxy(QNetworkProxy::NoProxy)));
    client.setCookieJar(nullptr);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    if (tls) {
        request.setSslConfiguration(*tls);
    }
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(client.get(request),
                                                                    [](QNetworkReply *r) {
                                                                        r->abort();
                                                                        r->deleteLater();
                                                                    });
    const CancellationToken::Registration abortOnCancel =
        cancel.onCancel([raw = reply.get()] { raw->abort(); });
    if (!reply->isFinished()) {
        co_await NextSignal(reply.get(), &QNetworkReply::finished, exchangeDeadline);
    }
    // Only the caller's cancellation is one: the request's own time-out also ends the reply as
    // "cancelled", and an account API that never answers is a transport failure.
    if (cancel.isCancelled()) {
        throw CancellationError();
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!reply->isFinished() || !status.isValid()) {
        if (!reply->isFinished() || reply->error() != QNetworkReply::NoError) {
            throw std::runtime_error(reply->errorString().toStdString());
        }
        badResponse();
    }
    co_return Response{reply->read(largestAnswer + 1), status.toInt(), reply->url()};
}

QCoro::Task<CloudflareDomain> CloudflareDomainDiscovery::domain(CloudflareAccountCertificate certificate,
                                                                CancellationToken cancel) const
{
    const QNetworkRequest request = certificate.zoneRequest(m_endpoints);
    Response answer;
    try {
        answer = co_await m_transport(request, cancel);
    } catch (const CancellationError &) {
        throw;
    } catch (...) {
        if (cancel.isCancelled()) {
            throw CancellationError();
        }
        throw CloudflareDomainError(CloudflareDomainError::Case::unavailable);
    }
    cancel.throwIfCancelled();
    if (answer.url != request.url()) {
        badResponse();
    }
    if (answer.status == 401 || answer.status == 403) {
        throw CloudflareDomainError(CloudflareDomainError::Case::authorization);
    }
    if (answer.status != 200 || answer.body.size() > largestAnswer) {
        badResponse();
    }
    nlohmann::json envelope;
    try {
        envelope = nlohmann::json::parse(answer.body.toStdString());
    } catch (...) {
        badResponse();
    }
    if (!envelope.is_object() || !envelope.contains("success") || !envelope["success"].is_boolean() ||
        !envelope["success"].get<bool>() || !envelope.contains("result") || !envelope["result"].is_object()) {
        badResponse();
    }
    const nlohmann::json &zone = envelope["result"];
    if (!zone.contains("id") || !zone["id"].is_string() || !zone.contains("name") ||
        !zone["name"].is_string() || !zone.contains("account") || !zone["account"].is_object() ||
        !zone["account"].contains("id") || !zone["account"]["id"].is_string()) {
        badResponse();
    }
    const QString zoneID = QString::fromStdString(zone["id"].get<std::string>()).toLower();
    const QString accountID = QString::fromStdString(zone["account"]["id"].get<std::string>()).toLower();
    const QString name = QString::fromStdString(zone["name"].get<std::string>()).toLower();
    if (zoneID != certificate.zoneID || accountID != certificate.accountID || !isPublicHostname(name)) {
        badResponse();
    }
    co_return CloudflareDomain{certificate.zoneID, name};
}

namespace CloudflareDomainCache {

std::optional<CloudflareDomain> read(const QString &path, const CloudflareAccountCertificate &certificate)
{
    try {
        const nlohmann::json cache =
            nlohmann::json::parse(BoundedFile::read(path, largestCache).toStdString());
        const std::string fingerprint = cache.at("certificateFingerprint").get<std::string>();
        const nlohmann::json &domain = cache.at("domain");
        CloudflareDomain found{QString::fromStdString(domain.at("id").get<std::string>()),
                               QString::fromStdString(domain.at("name").get<std::string>())};
        if (QString::fromStdString(fingerprint) != certificate.fingerprint ||
            found.id != certificate.zoneID || !isPublicHostname(found.name)) {
            return std::nullopt;
        }
        return found;
    } catch (...) {
        return std::nullopt;
    }
}

void write(const QString &path, const QString &fingerprint, const CloudflareDomain &domain)
{
    // Keys in declaration order, compact, as the sibling product writes this file.
    nlohmann::ordered_json cache;
    cache["certificateFingerprint"] = fingerprint.toStdString();
    cache["domain"]["id"] = domain.id.toStdString();
    cache["domain"]["name"] = domain.name.toStdString();
    try {
        FileCommit::writeAtomically(path, QByteArray::fromStdString(cache.dump()), 0600);
    } catch (...) {
    }
}

} // namespace CloudflareDomainCache
} // namespace kiv

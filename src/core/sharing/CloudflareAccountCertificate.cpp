#include "core/sharing/CloudflareAccountCertificate.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>
#include <nlohmann/json.hpp>

#include "core/foundation/BoundedFile.h"
#include "core/foundation/Sha256.h"
#include "core/sharing/CloudflareDomain.h"

namespace kiv {

namespace {

constexpr qsizetype largestCertificate = 127'999;
constexpr qsizetype largestAPIToken = 16'383;
constexpr int requestTimeoutMilliseconds = 15'000;

[[noreturn]] void refuse()
{
    throw CloudflareDomainError(CloudflareDomainError::Case::certificate);
}

bool validID(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("\\A[0-9a-fA-F]{32}\\z"));
    return pattern.match(text).hasMatch();
}

QString requiredText(const nlohmann::json &payload, const char *key)
{
    const auto found = payload.find(key);
    if (found == payload.end() || !found->is_string()) {
        refuse();
    }
    return QString::fromStdString(found->get<std::string>());
}

} // namespace

CloudflareAccountCertificate CloudflareAccountCertificate::fromData(const QByteArray &data)
{
    if (data.size() > largestCertificate) {
        refuse();
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(data);
    if (decoder.hasError()) {
        refuse();
    }
    static const QRegularExpression block(QStringLiteral(
        "-----BEGIN ARGO TUNNEL TOKEN-----\\s*([A-Za-z0-9+/=\\s]*?)\\s*-----END ARGO TUNNEL TOKEN-----"));
    QRegularExpressionMatchIterator blocks = block.globalMatch(text);
    if (!blocks.hasNext()) {
        refuse();
    }
    QString body = blocks.next().captured(1);
    if (blocks.hasNext()) {
        refuse();
    }
    body.remove(QRegularExpression(QStringLiteral("\\s")));
    const auto decoded =
        QByteArray::fromBase64Encoding(body.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        refuse();
    }
    nlohmann::json payload;
    try {
        payload = nlohmann::json::parse(decoded.decoded.toStdString());
    } catch (...) {
        refuse();
    }
    if (!payload.is_object()) {
        refuse();
    }
    const QString zoneID = requiredText(payload, "zoneID");
    const QString accountID = requiredText(payload, "accountID");
    const QString token = requiredText(payload, "apiToken");
    QString endpoint;
    if (const auto found = payload.find("endpoint"); found != payload.end() && !found->is_null()) {
        if (!found->is_string()) {
            refuse();
        }
        endpoint = QString::fromStdString(found->get<std::string>());
    }
    if (!validID(zoneID) || !validID(accountID)) {
        refuse();
    }
    if (token.isEmpty() || token.toUtf8().size() > largestAPIToken ||
        std::any_of(token.begin(), token.end(),
                    [](QChar c) { return c.unicode() < 0x21 || c.unicode() > 0x7E; })) {
        refuse();
    }
    endpoint = endpoint.toLower();
    if (!endpoint.isEmpty() && endpoint != QLatin1String("fed")) {
        throw CloudflareDomainError(CloudflareDomainError::Case::unsupportedEndpoint);
    }
    return CloudflareAccountCertificate{.zoneID = zoneID.toLower(),
                                        .accountID = accountID.toLower(),
                                        .fingerprint = Sha256::hexDigest(data),
                                        .token = token,
                                        .endpoint = endpoint};
}

CloudflareAccountCertificate CloudflareAccountCertificate::read(const QString &path)
{
    QByteArray data;
    try {
        data = BoundedFile::read(path, largestCertificate);
    } catch (...) {
        refuse();
    }
    return fromData(data);
}

QNetworkRequest CloudflareAccountCertificate::zoneRequest(const CloudflareEndpoints &endpoints) const
{
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(endpoint == QLatin1String("fed") ? endpoints.fedHost : endpoints.standardHost);
    url.setPort(endpoints.port);
    url.setPath(QStringLiteral("/client/v4/zones/") + zoneID);
    QNetworkRequest request(url);
    request.setTransferTimeout(requestTimeoutMilliseconds);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setRawHeader("Authorization", "Bearer " + token.toLatin1());
    request.setRawHeader("Accept", "application/json");
    request.setRawHeader("User-Agent", "KIV");
    return request;
}

} // namespace kiv

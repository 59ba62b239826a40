#include "core/sharing/TunnelConfiguration.h"

#include <QRegularExpression>
#include <nlohmann/json.hpp>

#include "core/foundation/BoundedFile.h"
#include "core/foundation/KIVError.h"
#include "core/sites/SiteDiscovery.h"

namespace kiv::TunnelConfiguration {

namespace {

constexpr std::int64_t largestCredentials = 127'999;

const QString credentialsMismatch =
    QStringLiteral("The credentials file must be a Cloudflare tunnel JSON file matching this tunnel UUID.");

bool isNonEmptyText(const nlohmann::json &object, const char *key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_string() && !found->get<std::string>().empty();
}

} // namespace

void validateHostname(const QString &hostname)
{
    const auto refuse = [] {
        throw KIVError(QStringLiteral(
            "Enter a public hostname on your Cloudflare domain, such as preview.example.com."));
    };
    try {
        if (SiteDiscovery::normalizedHost(hostname, false, false) != hostname) {
            refuse();
        }
    } catch (const KIVError &) {
        refuse();
    }
    if (hostname == QLatin1String("localhost") || hostname.endsWith(QLatin1String(".localhost")) ||
        hostname.endsWith(QLatin1String(".test")) || hostname.endsWith(QLatin1String(".local"))) {
        refuse();
    }
    const QStringList labels = hostname.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    if (labels.isEmpty()) {
        refuse();
    }
    const QString &last = labels.last();
    if (std::none_of(last.begin(), last.end(), [](QChar c) { return c.isLetter(); })) {
        refuse();
    }
}

bool isUUIDText(const QString &text)
{
    static const QRegularExpression pattern(
        QStringLiteral("\\A[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\\z"));
    return pattern.match(text).hasMatch();
}

std::optional<QUrl> readinessURL(const QString &output)
{
    static const QRegularExpression pattern(
        QStringLiteral("Starting metrics server on 127\\.0\\.0\\.1:([0-9]{1,5})/metrics"));
    const QRegularExpressionMatch match = pattern.match(output);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const QString matched = match.captured(0);
    const QString port =
        matched.mid(matched.lastIndexOf(QLatin1Char(':')) + 1).section(QLatin1Char('/'), 0, 0);
    bool isNumber = false;
    const int value = port.toInt(&isNumber);
    if (!isNumber || value < 1024 || value > 65535) {
        return std::nullopt;
    }
    return QUrl(QStringLiteral("http://127.0.0.1:%1/ready").arg(value));
}

std::optional<QUrl> quickURL(const QString &output)
{
    static const QRegularExpression pattern(QStringLiteral("https://[a-z0-9]+(?:-[a-z0-9]+)*\\.") +
                                            QRegularExpression::escape(quickTunnelDomain) +
                                            QStringLiteral("(?=[\\s/|]|\\z)"));
    const QRegularExpressionMatch match = pattern.match(output);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    return QUrl(match.captured(0));
}

QString namedConfig(const QString &tunnelID, const std::vector<std::pair<QString, std::int64_t>> &routes,
                    const QString &credentialsFile)
{
    QSet<QString> hostnames;
    for (const auto &route : routes) {
        hostnames.insert(route.first);
    }
    if (routes.empty() || routes.size() > 100 ||
        static_cast<std::size_t>(hostnames.size()) != routes.size()) {
        throw KIVError(QStringLiteral("Choose between 1 and 100 distinct public hostnames for this tunnel."));
    }
    if (!isUUIDText(tunnelID) || !credentialsFile.startsWith(QLatin1Char('/'))) {
        throw KIVError(QStringLiteral("Choose a tunnel UUID and its local credentials file."));
    }
    for (const auto &[hostname, port] : routes) {
        validateHostname(hostname);
        if (port < 1024 || port > 65535) {
            throw KIVError(QStringLiteral("A tunnel origin port is invalid."));
        }
    }
    QStringList lines{QStringLiteral("tunnel: ") + tunnelID.toLower(),
                      QStringLiteral("credentials-file: ") +
                          QString::fromStdString(nlohmann::json(credentialsFile.toStdString()).dump()),
                      QStringLiteral("ingress:")};
    for (const auto &[hostname, port] : routes) {
        lines << QStringLiteral("  - hostname: ") + hostname
              << QStringLiteral("    service: http://127.0.0.1:") + QString::number(port);
    }
    lines << QStringLiteral("  - service: http_status:404");
    return lines.join(QLatin1Char('\n'));
}

void validateCredentials(const QString &credentialsFile, const QString &tunnelID)
{
    try {
        if (!credentialsFile.startsWith(QLatin1Char('/'))) {
            throw KIVError(credentialsMismatch);
        }
        const QByteArray bytes = BoundedFile::read(credentialsFile, largestCredentials);
        const nlohmann::json document = nlohmann::json::parse(bytes.toStdString());
        if (!document.is_object()) {
            throw KIVError(credentialsMismatch);
        }
        const auto id = document.find("TunnelID");
        if (id == document.end() || !id->is_string() ||
            QString::fromStdString(id->get<std::string>()).toLower() != tunnelID.toLower()) {
            throw KIVError(credentialsMismatch);
        }
        if (!isNonEmptyText(document, "TunnelSecret") || !isNonEmptyText(document, "AccountTag")) {
            throw KIVError(credentialsMismatch);
        }
    } catch (...) {
        throw KIVError(credentialsMismatch);
    }
}

QString tokenTunnelID(const QString &token)
{
    static const QRegularExpression alphabet(QStringLiteral("\\A[A-Za-z0-9+/=_-]+\\z"));
    if (token.size() <= 19 || token.size() > 16'384 || token.trimmed() != token ||
        !alphabet.match(token).hasMatch()) {
        throw KIVError(
            QStringLiteral("Paste only the Cloudflare connector token, without the installation command."));
    }
    const KIVError notAToken(QStringLiteral("This is not a Cloudflare tunnel connector token. Use the token "
                                            "from the tunnel's Add a replica screen."));
    QByteArray text = token.toLatin1();
    text.replace('-', '+').replace('_', '/');
    while (text.size() % 4 != 0) {
        text.append('=');
    }
    const auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        throw notAToken;
    }
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(decoded.decoded.toStdString());
    } catch (...) {
        throw notAToken;
    }
    if (!document.is_object()) {
        throw notAToken;
    }
    const auto tunnel = document.find("t");
    if (tunnel == document.end() || !tunnel->is_string() || !isNonEmptyText(document, "a") ||
        !isNonEmptyText(document, "s")) {
        throw notAToken;
    }
    const QString id = QString::fromStdString(tunnel->get<std::string>());
    if (!isUUIDText(id)) {
        throw notAToken;
    }
    return id.toLower();
}

} // namespace kiv::TunnelConfiguration

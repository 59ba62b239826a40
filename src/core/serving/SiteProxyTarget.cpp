#include "core/serving/SiteProxyTarget.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/foundation/KIVError.h"

namespace kiv {

namespace {

[[noreturn]] void refuseOrigin()
{
    throw KIVError(
        QStringLiteral("Use a loopback HTTP or HTTPS origin, such as http://127.0.0.1:3000, without "
                       "credentials, paths, queries, or fragments."));
}

bool isUnreserved(QChar character)
{
    const char16_t code = character.unicode();
    return (code >= u'a' && code <= u'z') || (code >= u'A' && code <= u'Z') ||
           (code >= u'0' && code <= u'9') || code == u'-' || code == u'.' || code == u'_' || code == u'~';
}

bool isSubDelimiter(QChar character)
{
    return QStringLiteral("!$&'()*+,;=").contains(character);
}

/// Every character RFC 3986 allows anywhere in a URI reference (percent signs are refused earlier).
bool isUriCharacter(QChar character)
{
    return isUnreserved(character) || isSubDelimiter(character) ||
           QStringLiteral(":/?#[]@").contains(character);
}

bool isRegisteredNameCharacter(QChar character)
{
    return isUnreserved(character) || isSubDelimiter(character);
}

bool isIpLiteralCharacter(QChar character)
{
    const char16_t code = character.unicode();
    return (code >= u'0' && code <= u'9') || (code >= u'a' && code <= u'f') ||
           (code >= u'A' && code <= u'F') || code == u':' || code == u'.';
}

bool isDigits(const QString &text)
{
    return std::all_of(text.begin(), text.end(),
                       [](QChar character) { return character.isDigit() && character.unicode() < 128; });
}

/// The parts of "scheme://authority path" that matter here; anything else is refused.
struct OriginParts
{
    QString scheme;
    QString host;                ///< as written, brackets included for an IP literal
    std::optional<QString> port; ///< digits as written, absent when there is no ":"
};

OriginParts parseOrigin(const QString &text)
{
    if (!std::all_of(text.begin(), text.end(), isUriCharacter)) {
        refuseOrigin();
    }
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    if (colon <= 0) {
        refuseOrigin();
    }
    OriginParts parts;
    parts.scheme = text.left(colon);
    if (parts.scheme != QLatin1String("http") && parts.scheme != QLatin1String("https")) {
        refuseOrigin();
    }
    const QString rest = text.mid(colon + 1);
    if (!rest.startsWith(QLatin1String("//"))) {
        refuseOrigin(); // no authority, so no host
    }
    // A query or fragment, even an empty one, is refused, so the first "?" or "#" ends parsing.
    if (rest.contains(QLatin1Char('?')) || rest.contains(QLatin1Char('#'))) {
        refuseOrigin();
    }
    const qsizetype pathStart = rest.indexOf(QLatin1Char('/'), 2);
    const QString authority = rest.mid(2, pathStart < 0 ? -1 : pathStart - 2);
    const QString path = pathStart < 0 ? QString() : rest.mid(pathStart);
    if (!path.isEmpty() && path != QLatin1String("/")) {
        refuseOrigin();
    }
    if (authority.contains(QLatin1Char('@'))) {
        refuseOrigin();
    }
    QString portText;
    bool hasPort = false;
    if (authority.startsWith(QLatin1Char('['))) {
        const qsizetype close = authority.indexOf(QLatin1Char(']'));
        if (close < 0) {
            refuseOrigin();
        }
        parts.host = authority.left(close + 1);
        const QString literal = parts.host.mid(1, parts.host.size() - 2);
        if (literal.isEmpty() || !std::all_of(literal.begin(), literal.end(), isIpLiteralCharacter)) {
            refuseOrigin();
        }
        const QString after = authority.mid(close + 1);
        if (!after.isEmpty() && !after.startsWith(QLatin1Char(':'))) {
            refuseOrigin();
        }
        hasPort = !after.isEmpty();
        portText = after.mid(1);
    } else {
        const qsizetype portColon = authority.indexOf(QLatin1Char(':'));
        parts.host = portColon < 0 ? authority : authority.left(portColon);
        hasPort = portColon >= 0;
        portText = portColon < 0 ? QString() : authority.mid(portColon + 1);
        if (!std::all_of(parts.host.begin(), parts.host.end(), isRegisteredNameCharacter)) {
            refuseOrigin();
        }
    }
    if (parts.host.isEmpty() || !isDigits(portText)) {
        refuseOrigin();
    }
    // "host:" with nothing after the colon names no port: the scheme's own applies.
    if (hasPort && !portText.isEmpty()) {
        parts.port = portText;
    }
    return parts;
}

bool isLoopbackIPv4(const QString &host)
{
    in_addr address{};
    // inet_pton takes only the four-part dotted-decimal form: no octal, hex or shortened forms.
    if (inet_pton(AF_INET, host.toLatin1().constData(), &address) != 1) {
        return false;
    }
    return (ntohl(address.s_addr) >> 24) == 127;
}

} // namespace

SiteProxyTarget::SiteProxyTarget(const QString &text)
{
    if (text.trimmed() != text || text.contains(QLatin1Char('%')) || text.contains(QLatin1Char('\\'))) {
        refuseOrigin();
    }
    const OriginParts parts = parseOrigin(text);
    QString host = parts.host;
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) {
        host = host.mid(1, host.size() - 2);
    }
    int port = parts.scheme == QLatin1String("https") ? 443 : 80;
    if (parts.port) {
        // Digits only; more than five can only be out of range.
        const bool inRange =
            parts.port->size() <= 5 && parts.port->toInt() >= 1 && parts.port->toInt() <= 65'535;
        if (!inRange) {
            throw KIVError(QStringLiteral("The proxy target port must be between 1 and 65535."));
        }
        port = parts.port->toInt();
    }
    QString dialHost;
    if (host == QLatin1String("localhost")) {
        dialHost = QStringLiteral("127.0.0.1");
    } else if (host == QLatin1String("::1")) {
        dialHost = QStringLiteral("[::1]");
    } else if (isLoopbackIPv4(host)) {
        dialHost = host;
    } else {
        throw KIVError(
            QStringLiteral("Proxy targets must be localhost, a 127.x.x.x address, or ::1. External hosts "
                           "and DNS aliases are not allowed."));
    }
    url = QUrl(text, QUrl::StrictMode);
    if (!url.isValid()) {
        refuseOrigin();
    }
    dialAddress = dialHost + QLatin1Char(':') + QString::number(port);
    if (parts.scheme == QLatin1String("https")) {
        tlsServerName = host;
    }
}

QByteArray SiteProxyTarget::configuration(const std::optional<QString> &proxyTarget, int port,
                                          const ResponseHeaders &responseHeaders)
{
    if (!proxyTarget) {
        throw KIVError(QStringLiteral("Enter an upstream address for this proxy site."));
    }
    const SiteProxyTarget target(*proxyTarget);
    const QString host = target.url.host();
    const bool isOwnHost = host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost") ||
                           host == QLatin1String("::1") || host == QLatin1String("[::1]");
    if (target.url.port() == port && isOwnHost) {
        throw KIVError(QStringLiteral("A proxy cannot forward to its own listening port."));
    }
    nlohmann::json handle = SiteResponsePolicy::caddyHandlers(responseHeaders);

    nlohmann::json transport = {
        {"protocol", "http"},
        {"dial_timeout", std::int64_t{5'000'000'000}},
        {"response_header_timeout", std::int64_t{30'000'000'000}},
    };
    if (target.tlsServerName) {
        transport["tls"] = {{"server_name", target.tlsServerName->toStdString()}};
    }
    handle.push_back({
        {"handler", "reverse_proxy"},
        {"upstreams", nlohmann::json::array({{{"dial", target.dialAddress.toStdString()}}})},
        {"transport", transport},
        {"trusted_proxies", nlohmann::json::array({"127.0.0.1/32", "::1/128"})},
    });
    const nlohmann::json server = {
        {"listen", nlohmann::json::array({"127.0.0.1:" + std::to_string(port)})},
        {"automatic_https", {{"disable", true}}},
        {"routes", nlohmann::json::array({{{"handle", handle}}})},
    };
    const nlohmann::json document = {
        {"admin", {{"disabled", true}}},
        {"apps", {{"http", {{"servers", {{"site", server}}}}}}},
    };
    return QByteArray::fromStdString(document.dump(2));
}

} // namespace kiv

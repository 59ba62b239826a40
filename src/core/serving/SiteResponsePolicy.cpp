#include "core/serving/SiteResponsePolicy.h"

#include <algorithm>

#include <QList>
#include <QRegularExpression>
#include <QStringList>

#include <nlohmann/json.hpp>

#include "core/foundation/KIVError.h"
#include "core/foundation/PerceivedText.h"

namespace kiv::SiteResponsePolicy {

namespace {

const std::set<QString> &allowedNames()
{
    static const std::set<QString> names{
        // caching
        QStringLiteral("cache-control"),
        QStringLiteral("expires"),
        QStringLiteral("pragma"),
        QStringLiteral("vary"),
        // content
        QStringLiteral("content-language"),
        // security
        QStringLiteral("content-security-policy"),
        QStringLiteral("content-security-policy-report-only"),
        QStringLiteral("referrer-policy"),
        QStringLiteral("permissions-policy"),
        QStringLiteral("strict-transport-security"),
        QStringLiteral("cross-origin-opener-policy"),
        QStringLiteral("cross-origin-embedder-policy"),
        QStringLiteral("cross-origin-resource-policy"),
        // cross-origin
        QStringLiteral("access-control-allow-origin"),
        QStringLiteral("access-control-allow-methods"),
        QStringLiteral("access-control-allow-headers"),
        QStringLiteral("access-control-expose-headers"),
        QStringLiteral("access-control-allow-credentials"),
        QStringLiteral("access-control-max-age"),
        QStringLiteral("timing-allow-origin"),
        // timing
        QStringLiteral("server-timing"),
    };
    return names;
}

/// X- names the servers give a meaning of their own: routing, internal redirects, file sending.
const std::set<QString> &forbiddenNames()
{
    static const std::set<QString> names{
        QStringLiteral("x-accel-redirect"), QStringLiteral("x-sendfile"),
        QStringLiteral("x-forwarded-host"), QStringLiteral("x-forwarded-proto"),
        QStringLiteral("x-forwarded-port"), QStringLiteral("x-original-url"),
        QStringLiteral("x-rewrite-url"),
    };
    return names;
}

bool isTokenCharacter(QChar character)
{
    static const QString others = QStringLiteral("!#$%&'*+-.^_`|~");
    const char16_t code = character.unicode();
    return (code >= u'a' && code <= u'z') || (code >= u'A' && code <= u'Z') ||
           (code >= u'0' && code <= u'9') || others.contains(character);
}

bool isSupportedName(const QString &name)
{
    const qsizetype bytes = name.toUtf8().size();
    if (bytes < 1 || bytes > largestNameBytes || !std::all_of(name.begin(), name.end(), isTokenCharacter)) {
        return false;
    }
    const QString lower = name.toLower();
    return (allowedNames().contains(lower) || lower.startsWith(QLatin1String("x-"))) &&
           !forbiddenNames().contains(lower);
}

bool isAcceptableValue(const QString &value)
{
    return value.toUtf8().size() <= largestValueBytes && !value.contains(QLatin1Char('{')) &&
           !value.contains(QLatin1Char('}')) && !containsControlCharacter(value);
}

/// x-frame-options and X-FRAME-OPTIONS both become X-Frame-Options; empty pieces are kept.
QString canonicalName(const QString &name)
{
    QStringList pieces = name.toLower().split(QLatin1Char('-'));
    for (QString &piece : pieces) {
        if (!piece.isEmpty()) {
            piece[0] = piece[0].toUpper();
        }
    }
    return pieces.join(QLatin1Char('-'));
}

} // namespace

ResponseHeaders normalizedHeaders(const ResponseHeaders &headers)
{
    if (headers.size() > largestHeaderCount) {
        throw KIVError(QStringLiteral("Use no more than 32 response headers per site."));
    }
    ResponseHeaders result;
    qsizetype total = 0;
    for (const auto &[name, value] : headers) {
        if (!isSupportedName(name)) {
            throw KIVError(
                QStringLiteral("\u2018%1\u2019 is not a supported custom response header. Use cache, "
                               "security, CORS, or X- headers; routing, authentication, and transport "
                               "headers are managed by the server.")
                    .arg(PerceivedText::singleLine(name)));
        }
        if (!isAcceptableValue(value)) {
            throw KIVError(QStringLiteral("Response header values must be under 4096 bytes, without control "
                                          "characters or server placeholders in braces."));
        }
        const QString canonical = canonicalName(name);
        if (result.contains(canonical)) {
            throw KIVError(
                QStringLiteral(
                    "Response header \u2018%1\u2019 appears more than once with different capitalization.")
                    .arg(PerceivedText::singleLine(name)));
        }
        result.emplace(canonical, value);
        total += name.toUtf8().size() + value.toUtf8().size();
    }
    if (total > largestTotalBytes) {
        throw KIVError(QStringLiteral("Custom response headers must total no more than 16 KB."));
    }
    return result;
}

nlohmann::json caddyHandlers(const ResponseHeaders &headers)
{
    const ResponseHeaders normalized = normalizedHeaders(headers);
    nlohmann::json handlers = nlohmann::json::array();
    if (normalized.empty()) {
        return handlers;
    }
    nlohmann::json set = nlohmann::json::object();
    for (const auto &[name, value] : normalized) {
        set[name.toStdString()] = nlohmann::json::array({value.toStdString()});
    }
    handlers.push_back({
        {"handler", "headers"},
        {"response", {{"set", set}, {"deferred", true}}},
    });
    return handlers;
}

const std::set<QString> &privateExtensions()
{
    static const std::set<QString> extensions{
        QStringLiteral("php"),  QStringLiteral("phtml"), QStringLiteral("pht"),  QStringLiteral("phar"),
        QStringLiteral("phps"), QStringLiteral("php3"),  QStringLiteral("php4"), QStringLiteral("php5"),
        QStringLiteral("php7"), QStringLiteral("php8"),  QStringLiteral("inc"),  QStringLiteral("env"),
        QStringLiteral("ini"),
    };
    return extensions;
}

bool isPrivateExtension(const QString &extension)
{
    return privateExtensions().contains(extension.toLower());
}

namespace {

/// Whole file names, lower case: Composer's files and credentials, the private keys SSH makes
/// and a copied environment file.
const QStringList &secretNames()
{
    static const QStringList names{
        QStringLiteral("auth.json"),   QStringLiteral("composer.json"), QStringLiteral("composer.lock"),
        QStringLiteral("id_rsa"),      QStringLiteral("id_dsa"),        QStringLiteral("id_ecdsa"),
        QStringLiteral("id_ecdsa_sk"), QStringLiteral("id_ed25519"),    QStringLiteral("id_ed25519_sk"),
        QStringLiteral("env.bak"),
    };
    return names;
}

/// Endings of file names, lower case: database dumps (compressed too), logs, keys and
/// certificate stores with their private keys, copies of environment files, and include files
/// under the suffixes editors and hosting panels give the copies they leave beside the real file
/// (`config.inc~`). Copies of PHP sources and of database files are matched by pattern below.
const QStringList &secretEndings()
{
    static const QStringList endings = [] {
        QStringList list{
            QStringLiteral(".sql"),    QStringLiteral(".sql.gz"),  QStringLiteral(".sql.bz2"),
            QStringLiteral(".sql.xz"), QStringLiteral(".sql.zst"), QStringLiteral(".log"),
            QStringLiteral(".pem"),    QStringLiteral(".key"),     QStringLiteral(".p12"),
            QStringLiteral(".pfx"),    QStringLiteral(".env.bak"),
        };
        for (const QString &backup :
             {QStringLiteral("~"), QStringLiteral(".bak"), QStringLiteral(".backup"), QStringLiteral(".save"),
              QStringLiteral(".orig"), QStringLiteral(".old"), QStringLiteral(".txt"), QStringLiteral(".tmp"),
              QStringLiteral(".copy"), QStringLiteral(".swp")}) {
            list.append(QStringLiteral(".inc") + backup);
        }
        return list;
    }();
    return endings;
}

/// A PHP source's extension with anything at all after it: the copies editors, tools and people
/// leave beside the real file are named in too many ways to list (`index.php.1`,
/// `#index.php#`, `wp-config.php.save.1`, `x.php,v`, `x.php.bak.gz`, a trailing dot or space),
/// and served as text every one shows the database password. A PHP site runs the source itself,
/// so the bare extension is not matched. Written for both regular expression engines the
/// servers use (no look-around).
const char *const phpSourceCopyPattern = R"re(\.(php[0-9s]?|pht|phtml|phar)[^/]+$)re";

/// A database file of SQLite under any of its usual extensions, with its journal or
/// shared-memory file, alone or followed by a copy's suffix (`data.db.bak`, `data.db-wal.1`):
/// a following letter or digit makes another extension (`.dbg`, `.sqlite3x`).
const char *const databasePattern =
    R"re(\.(db|db3|s3db|sl3|sqlite|sqlite3|sqlitedb)(-wal|-shm|-journal)?([^a-z0-9/][^/]*)?$)re";

QString alternatives(const QStringList &texts)
{
    QStringList escaped;
    for (const QString &text : texts) {
        escaped.append(QRegularExpression::escape(text));
    }
    return escaped.join(QLatin1Char('|'));
}

} // namespace

bool isSecretFileName(const QString &name)
{
    const QString lower = name.toLower();
    static const QRegularExpression copies(
        QStringLiteral("%1|%2").arg(QLatin1String(phpSourceCopyPattern), QLatin1String(databasePattern)));
    return secretNames().contains(lower) ||
           std::any_of(secretEndings().begin(), secretEndings().end(),
                       [&lower](const QString &ending) { return lower.endsWith(ending); }) ||
           copies.match(lower).hasMatch();
}

QString secretFilePattern()
{
    return QStringLiteral("(^|/)(%1)$|(%2)$|%3|%4")
        .arg(alternatives(secretNames()), alternatives(secretEndings()), QLatin1String(phpSourceCopyPattern),
             QLatin1String(databasePattern));
}

QString privateContentPattern()
{
    // Bytes as Latin-1 characters, so that the same text matches bytes in PHP's engine: a byte
    // order mark, a "#!" line and white space may come before PHP's opening tag.
    return QStringLiteral(R"re(^(\x{ef}\x{bb}\x{bf})?(#![^\n]*\n)?\s*(<\?(php|=)|SQLite format 3\x00))re");
}

bool startsLikePrivateContent(QByteArrayView head)
{
    static const QRegularExpression pattern(privateContentPattern(),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern.match(QString::fromLatin1(head.data(), head.size())).hasMatch();
}

bool containsControlCharacter(const QString &text)
{
    const QList<uint> codePoints = text.toUcs4();
    return std::any_of(codePoints.begin(), codePoints.end(), [](uint codePoint) {
        const QChar::Category category = QChar::category(static_cast<char32_t>(codePoint));
        return category == QChar::Other_Control || category == QChar::Other_Format;
    });
}

} // namespace kiv::SiteResponsePolicy

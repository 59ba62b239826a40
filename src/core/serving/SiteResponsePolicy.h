#pragma once

#include <map>
#include <set>

#include <QByteArrayView>
#include <QString>

#include <nlohmann/json_fwd.hpp>

namespace kiv {

/// Header name to value, as a site stores its custom response headers.
using ResponseHeaders = std::map<QString, QString>;

/// Decides which custom response headers a site may set and in which form they reach the
/// servers: caching, security, cross-origin and timing headers and the X- family, never a header
/// that changes routing, authentication or transport. Every writer of a site's headers runs it
/// before saving, every server that applies them runs it again. Stateless; any thread.
namespace SiteResponsePolicy {

inline constexpr std::size_t largestHeaderCount = 32;
inline constexpr qsizetype largestNameBytes = 80;
inline constexpr qsizetype largestValueBytes = 4'096;
inline constexpr qsizetype largestTotalBytes = 16'384;

/// The headers with canonical names (X-Frame-Options) and unchanged values. Throws KIVError
/// naming the first offending header (entries are taken in name order).
ResponseHeaders normalizedHeaders(const ResponseHeaders &headers);

/// The gateway handlers that set the headers: none for no headers, else one "headers" handler
/// whose values are applied when the response is written, replacing the upstream's. Callers put
/// it ahead of the handler that produces the response. Throws as `normalizedHeaders`.
nlohmann::json caddyHandlers(const ResponseHeaders &headers);

/// File-name extensions (lower case) of files a server never hands out: PHP sources, includes,
/// environment and configuration files.
const std::set<QString> &privateExtensions();

/// True when `extension`, compared in lower case, is private.
bool isPrivateExtension(const QString &extension);

/// True when a file of this name holds a project's or an account's secrets, whatever the site's
/// kind: Composer's files and credentials, private SSH keys, database dumps and files (under any
/// copy's suffix too), logs, keys and certificate stores, copies of environment files, and a copy
/// of a PHP source, whose name holds a PHP extension with anything after it; compared in lower
/// case. A front end's
/// own database asset (`app.db`) is refused as well: such a file is far more often the data of
/// the project's back end, and a site that means to publish one can give it another ending.
bool isSecretFileName(const QString &name);

/// The regular expression (the same text for the gateway's and PHP's engines; to be matched
/// without regard to case) that matches a request path whose last piece `isSecretFileName`
/// refuses, so that the PHP gateway and its router refuse what the static server refuses.
QString secretFilePattern();

/// How many leading bytes of a file `startsLikePrivateContent` needs at most to decide.
inline constexpr qsizetype privateContentHeadBytes = 256;

/// The regular expression (for the static server's and PHP's engines alike, matched without
/// regard to case against a file's first `privateContentHeadBytes` bytes, each byte one
/// character) of the start of a PHP source or of an SQLite database: such a file is never sent,
/// whatever its name says (`wp-config.bak`, `wp-config.old`, `users.dat`).
QString privateContentPattern();

/// True when `head`, the first bytes of a file, starts like a PHP source or an SQLite database.
bool startsLikePrivateContent(QByteArrayView head);

/// True when `text` holds a control or format character (Unicode categories Cc and Cf: tab, line
/// ends, delete, zero-width and direction marks ...).
bool containsControlCharacter(const QString &text);

} // namespace SiteResponsePolicy
} // namespace kiv

#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>

namespace kiv {

/// One release the app-update feed offers, as the feed wrote it.
struct AppUpdateItem
{
    std::optional<QString> archiveURL; ///< the address text exactly as written; none for notes only
    QString installationType;          ///< "application" for an archive of the whole app
    bool informationOnly = false;      ///< a notice with nothing to download
    QString displayVersion;            ///< "2.0.0"
    QString buildVersion;              ///< "57"
    std::uint64_t length = 0;          ///< the archive's size in bytes
    QByteArray signature;              ///< Ed25519 over `signedStatement`

    friend bool operator==(const AppUpdateItem &, const AppUpdateItem &) = default;
};

/// The app-update feed: an XML document
///
///     <feed>
///       <item>
///         <version>2.0.0</version> <build>57</build>
///         <installationType>application</installationType>   (optional, "application")
///         <informationOnly/>                                  (optional)
///         <archive url="https://…/KIV.dmg" length="1234" signature="<base64>"/>
///       </item>
///     </feed>
///
/// The archive is a gzip-compressed tar of the installed folder; its address names its SHA-256.
namespace AppUpdateFeed {

/// Largest feed accepted.
inline constexpr std::int64_t largestFeedSize = 1'000'000;

/// The items in feed order. Throws KIVError "The update feed is not valid: …" for a document
/// that is not a feed.
std::vector<AppUpdateItem> parse(const QByteArray &document);

/// The 64 lower-case hexadecimal characters the archive address names before "/KIV.dmg";
/// nothing when it names none.
std::optional<QString> archiveDigest(const AppUpdateItem &item);

/// What the release's signature covers: the version, the build, the archive's SHA-256 and its
/// length, one per line after a fixed first line. The download is then held to the digest and
/// the length, so the signature binds the archive's bytes without reading them first.
QByteArray signedStatement(const AppUpdateItem &item);

/// Whether the item's signature is valid for the raw 32-byte Ed25519 `publicKey`.
bool hasValidSignature(const AppUpdateItem &item, const QByteArray &publicKey);

} // namespace AppUpdateFeed
} // namespace kiv

#pragma once

#include <cstdint>
#include <optional>

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace kiv {

/// The verification every signed catalogue shares (PHP, Bun and service engines): the envelope's
/// limits and Ed25519 signature, then the common header of its manifest. Each catalogue brings
/// its own limits and sentences, decodes its own manifest between the two steps and checks its
/// own package entries afterwards.
namespace SignedCatalogue {

struct Rules
{
    // The defaults are the limits every signed package catalogue shares; a road sets its size
    // limits and its own sentences.
    std::int64_t largestEnvelope = 0;        ///< bytes, checked before any JSON is read
    std::int64_t largestPayload = 2'000'000; ///< bytes, checked before the signature
    std::int64_t schemaVersion = 1;
    std::int64_t largestPackageCount = 256;
    std::int64_t longestValidity = 31'968'000; ///< seconds from generatedAt to expiresAt (370 days)
    std::int64_t clockSkew = 300;              ///< seconds generatedAt may lie ahead of now when fresh
    QString tooLargeMessage;
    QString signatureMessage;
    QString incompatibleMessage;
    QString duplicateMessage;
};

/// The header every catalogue manifest starts with.
struct Header
{
    std::int64_t schemaVersion = 0;
    QString generatedAt;
    QString expiresAt;
    std::int64_t packageCount = 0;
};

/// Checks the envelope's size, decodes it, and verifies the signature over the payload with the
/// raw 32-byte Ed25519 `publicKey`. Returns the verified payload bytes. Throws KIVError with the
/// rules' sentences, or the JSON reader's error for an envelope that cannot be decoded.
QByteArray verifiedPayload(const QByteArray &envelope, const QByteArray &publicKey, const Rules &rules);

/// Checks schema, package count, dates and validity window and, when `requireFresh`, that the
/// catalogue is neither from the future (beyond the tolerated skew) nor expired at `now`.
void checkHeader(const Header &header, const QDateTime &now, bool requireFresh, const Rules &rules);

/// Seconds since the epoch of an internet date-time: "YYYY-MM-DDThh:mm:ss" then "Z" or a
/// "+hh:mm"/"-hh:mm" offset. Fractional seconds and every other form are refused.
std::optional<std::int64_t> parseInternetDateTime(const QString &text);

/// True when `signature` is a valid Ed25519 signature of `message` by the raw `publicKey`. A key
/// that is not 32 bytes or not a usable key gives false. Throws ModuleUnavailable when the
/// cryptography module cannot be opened.
bool isValidEd25519Signature(const QByteArray &message, const QByteArray &signature,
                             const QByteArray &publicKey);

} // namespace SignedCatalogue
} // namespace kiv

#include "core/packages/trust/SignedCatalogue.h"

#include <QDate>
#include <QRegularExpression>

#include "core/foundation/KIVError.h"
#include "core/packages/trust/SignedEnvelope.h"
#include "platform/crypto/Cryptography.h"

namespace kiv::SignedCatalogue {

namespace {

constexpr std::int64_t ed25519SignatureLength = 64;
constexpr std::int64_t ed25519KeyLength = 32;

} // namespace

bool isValidEd25519Signature(const QByteArray &message, const QByteArray &signature,
                             const QByteArray &publicKey)
{
    if (publicKey.size() != ed25519KeyLength || signature.size() != ed25519SignatureLength) {
        return false;
    }
    return Cryptography::instance().isValidEd25519Signature(message, signature, publicKey);
}

QByteArray verifiedPayload(const QByteArray &envelope, const QByteArray &publicKey, const Rules &rules)
{
    if (envelope.size() > rules.largestEnvelope) {
        throw KIVError(rules.tooLargeMessage);
    }
    const SignedEnvelope decoded = SignedEnvelope::decode(envelope);
    if (decoded.payload.size() > rules.largestPayload || decoded.signature.size() != ed25519SignatureLength) {
        throw KIVError(rules.signatureMessage);
    }
    if (!isValidEd25519Signature(decoded.payload, decoded.signature, publicKey)) {
        throw KIVError(rules.signatureMessage);
    }
    return decoded.payload;
}

void checkHeader(const Header &header, const QDateTime &now, bool requireFresh, const Rules &rules)
{
    const auto refuse = [&rules] { throw KIVError(rules.incompatibleMessage); };
    if (header.schemaVersion != rules.schemaVersion) {
        refuse();
    }
    if (header.packageCount < 1 || header.packageCount > rules.largestPackageCount) {
        refuse();
    }
    const std::optional<std::int64_t> generatedAt = parseInternetDateTime(header.generatedAt);
    const std::optional<std::int64_t> expiresAt = parseInternetDateTime(header.expiresAt);
    if (!generatedAt || !expiresAt || *expiresAt <= *generatedAt ||
        *expiresAt - *generatedAt > rules.longestValidity) {
        refuse();
    }
    if (requireFresh) {
        // Compared in milliseconds: `now` has them, the catalogue's times are whole seconds.
        const std::int64_t nowMilliseconds = now.toMSecsSinceEpoch();
        if (*generatedAt * 1000 > nowMilliseconds + rules.clockSkew * 1000 ||
            *expiresAt * 1000 <= nowMilliseconds) {
            refuse();
        }
    }
}

std::optional<std::int64_t> parseInternetDateTime(const QString &text)
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral(
        "([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})(Z|([+-])([0-9]{2}):([0-9]{2}))")));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const auto number = [&match](int group) { return match.capturedView(group).toInt(); };
    const QDate date(number(1), number(2), number(3));
    const int hour = number(4);
    const int minute = number(5);
    const int second = number(6);
    if (!date.isValid() || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    std::int64_t offset = 0;
    if (match.capturedView(7) != QLatin1StringView("Z")) {
        const int offsetHours = number(9);
        const int offsetMinutes = number(10);
        if (offsetHours > 23 || offsetMinutes > 59) {
            return std::nullopt;
        }
        offset = (offsetHours * 3600 + offsetMinutes * 60) *
                 (match.capturedView(8) == QLatin1StringView("-") ? -1 : 1);
    }
    const std::int64_t days = QDate(1970, 1, 1).daysTo(date);
    return days * 86400 + hour * 3600 + minute * 60 + second - offset;
}

} // namespace kiv::SignedCatalogue

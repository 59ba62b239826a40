#include "core/foundation/KIVAppUpdatePolicy.h"

#include <QRegularExpression>

#include "BuildSettings.h"

namespace kiv::KIVAppUpdatePolicy {

namespace {

bool matchesWhole(const QString &pattern, const QString &text)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(text).hasMatch();
}

} // namespace

const QUrl &feedURL()
{
    static const QUrl feed(QStringLiteral("https://") + QString::fromUtf8(BuildSettings::updateFeedHost) +
                           QStringLiteral("/kiv-appcast.xml"));
    return feed;
}

QString publicKey()
{
    return QString::fromUtf8(BuildSettings::signingPublicKey);
}

bool acceptsArchive(const QString &text, const QString &version, const QString &build, std::uint64_t size)
{
    if (text.contains(QLatin1Char('%'))) {
        return false;
    }
    const QUrl archive(text, QUrl::StrictMode);
    if (!archive.isValid() || archive.scheme() != QLatin1String("https") ||
        archive.host() != feedURL().host()) {
        return false;
    }
    if (archive.port() != -1 && archive.port() != 443) {
        return false;
    }
    if (archive.authority().contains(QLatin1Char('@')) || archive.hasQuery() || archive.hasFragment()) {
        return false;
    }
    if (size < 1 || size > largestArchiveSize) {
        return false;
    }
    if (!matchesWhole(QStringLiteral("\\d+\\.\\d+\\.\\d+"), version) ||
        !matchesWhole(QStringLiteral("[1-9]\\d{0,9}"), build)) {
        return false;
    }
    const QString path = archive.path(QUrl::FullyEncoded);
    const QString prefix =
        QStringLiteral("/releases/app/") + version + QLatin1Char('/') + build + QLatin1Char('/');
    return path.startsWith(prefix) &&
           matchesWhole(QStringLiteral("[a-f0-9]{64}/KIV\\.dmg"), path.mid(prefix.size()));
}

} // namespace kiv::KIVAppUpdatePolicy

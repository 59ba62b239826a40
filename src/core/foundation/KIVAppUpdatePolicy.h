#pragma once

#include <cstdint>

#include <QString>
#include <QUrl>

namespace kiv {

/// Where the app looks for new versions of itself and which downloads it accepts. The updater
/// asks `acceptsArchive` for every update the feed offers before it downloads anything.
namespace KIVAppUpdatePolicy {

inline const QString bundleID = QStringLiteral("com.qon.kiv");
/// The code-signing team of the product's maker.
inline const QString teamID = QStringLiteral("T4QK8WZ7HN");
inline constexpr std::uint64_t largestArchiveSize = 512'000'000;

/// https://<feed host>/kiv-appcast.xml; the host is a build setting.
const QUrl &feedURL();
/// The Ed25519 key (base64) that signs update archives and package catalogues; a build setting.
QString publicKey();

/// True only for https://<feed host>/releases/app/<version>/<build>/<64 lower-case hex>/KIV.dmg
/// with no port other than 443, no user, query, fragment or percent-escape, a version of three
/// numbers, a build of 1 to 10 digits without a leading zero, and 1 to 512,000,000 bytes.
/// `archive` is the address as the feed wrote it: once parsed, escapes of ordinary characters
/// ("KIV%2Edmg") would already be decoded.
bool acceptsArchive(const QString &archive, const QString &version, const QString &build, std::uint64_t size);

} // namespace KIVAppUpdatePolicy
} // namespace kiv

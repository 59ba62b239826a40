#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringView>

namespace kiv {

struct HostPlatform;

/// Field rules every signed catalogue shares. Patterns always match the whole text, so a value
/// with a trailing line break is refused too.
namespace CatalogueFields {

/// True when `pattern` (built with QRegularExpression::anchoredPattern) matches all of `text`.
bool matchesWhole(const QRegularExpression &pattern, const QString &text);

/// A package id: a letter or digit, then up to 159 letters, digits, ".", "_" or "-".
bool isPackageID(const QString &text);

/// A minimum system version: two or three dot-separated decimal numbers.
bool isMinimumSystemVersion(const QString &text);

/// A path relative to a package tree that cannot climb out of it or be read two ways: not empty,
/// at most `longestBytes` UTF-8 bytes, no leading "/", no empty, "." or ".." piece, no
/// backslash, "%", ":", "?", "#", line break or ASCII control character. Each catalogue names
/// its own limit.
bool isSafeRelativePath(QStringView path, qsizetype longestBytes);

/// True when a package built for `architecture` with this minimum system version runs on
/// `architecture`/`osVersion`: the processor is one KIV installs packages for, the package is
/// built for it, and `osVersion` is not older than `minimumSystemVersion` (runs of digits
/// compared by value).
bool runsOn(const QString &packageArchitecture, const QString &minimumSystemVersion,
            const QString &architecture, const QString &osVersion);
/// The same test for `host`, which must also run the system the packages are built for.
bool runsOn(const QString &packageArchitecture, const QString &minimumSystemVersion,
            const HostPlatform &host);

/// A SHA-256 digest: 64 lower-case hexadecimal characters. Checked by hand: catalogues hold
/// hundreds of thousands of them.
bool isDigest(QStringView text);

} // namespace CatalogueFields
} // namespace kiv

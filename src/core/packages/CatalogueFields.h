#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringView>

namespace kiv {

/// Field rules every signed catalogue shares. Patterns always match the whole text, so a value
/// with a trailing line break is refused too.
namespace CatalogueFields {

/// True when `pattern` (built with QRegularExpression::anchoredPattern) matches all of `text`.
bool matchesWhole(const QRegularExpression &pattern, const QString &text);

/// A package id: a letter or digit, then up to 159 letters, digits, ".", "_" or "-".
bool isPackageID(const QString &text);

/// A minimum system version: two or three dot-separated decimal numbers.
bool isMinimumSystemVersion(const QString &text);

/// A SHA-256 digest: 64 lower-case hexadecimal characters. Checked by hand: catalogues hold
/// hundreds of thousands of them.
bool isDigest(QStringView text);

} // namespace CatalogueFields
} // namespace kiv

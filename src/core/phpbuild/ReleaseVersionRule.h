#pragma once

#include <QString>

namespace kiv {

/// Which PHP versions the release build accepts and how its steps compare version texts.
namespace ReleaseVersionRule {

/// Throws KIVError unless `version` is an exact PHP 8.2-8.5 stable release or any PHP 8.6
/// version, previews included.
void checkVersion(const QString &version);

/// True for an 8.6 alpha, beta or release candidate.
bool isPHP86Preview(const QString &version);

/// Compares version texts with runs of digits taken as numbers and other characters as text:
/// "8.3.20" is below "8.4", and "8.4.0RC1" is not. Negative, zero or positive like strcmp.
int compareNumerically(const QString &left, const QString &right);

/// The version's line without separator ("84" for 8.4.0RC1); empty for a text with fewer than two
/// dot-separated pieces.
QString lineKey(const QString &version);

} // namespace ReleaseVersionRule
} // namespace kiv

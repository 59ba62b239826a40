#pragma once

#include <map>

#include <QString>
#include <QStringList>

namespace kiv {

/// The two free-text fields of the site settings sheet: aliases separated by commas, and
/// response headers one "Name: Value" per line.
namespace SiteSettingsText {

QString aliasesText(const QStringList &aliases);
/// The pieces between commas, trimmed, without empty ones; neither lower-cased nor de-duplicated,
/// which is the registry's work.
QStringList aliases(const QString &text);

/// Sorted by name, one "Name: Value" per line.
QString headersText(const std::map<QString, QString> &headers);
/// The headers of the text, with canonical names. Throws KIVError for a line without a colon, a
/// name given twice in any capitalisation, or headers the response policy refuses.
std::map<QString, QString> headers(const QString &text);

} // namespace SiteSettingsText
} // namespace kiv

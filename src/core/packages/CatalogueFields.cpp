#include "core/packages/CatalogueFields.h"

#include <algorithm>

namespace kiv::CatalogueFields {

bool matchesWhole(const QRegularExpression &pattern, const QString &text)
{
    return pattern.match(text).hasMatch();
}

bool isPackageID(const QString &text)
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9][A-Za-z0-9._-]{0,159}")));
    return matchesWhole(pattern, text);
}

bool isMinimumSystemVersion(const QString &text)
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9]+\\.[0-9]+(\\.[0-9]+)?")));
    return matchesWhole(pattern, text);
}

bool isDigest(QStringView text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](QChar character) {
               return (character >= u'0' && character <= u'9') || (character >= u'a' && character <= u'f');
           });
}

} // namespace kiv::CatalogueFields

#include "core/packages/trust/CatalogueFields.h"

#include <algorithm>

#include "core/software/RuntimeFamily.h"
#include "platform/host/HostPlatform.h"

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

bool isSafeRelativePath(QStringView path, qsizetype longestBytes)
{
    if (path.isEmpty() || path.startsWith(u'/') || path.toUtf8().size() > longestBytes) {
        return false;
    }
    for (const char32_t character : path.toUcs4()) {
        switch (character) {
        case U'\\':
        case U'%':
        case U':':
        case U'?':
        case U'#':
        case U'\u0085': // next line
        case U'\u2028': // line separator
        case U'\u2029': // paragraph separator
            return false;
        default:
            if (character < 0x20) { // control characters, line feed and carriage return among them
                return false;
            }
        }
    }
    for (QStringView piece : path.split(u'/')) {
        if (piece.isEmpty() || piece == u"." || piece == u"..") {
            return false;
        }
    }
    return true;
}

bool runsOn(const QString &packageArchitecture, const QString &minimumSystemVersion,
            const QString &architecture, const QString &osVersion)
{
    if (architecture != QLatin1StringView("x86_64") && architecture != QLatin1StringView("arm64")) {
        return false;
    }
    return packageArchitecture == architecture && compareNumericText(osVersion, minimumSystemVersion) >= 0;
}

bool runsOn(const QString &packageArchitecture, const QString &minimumSystemVersion, const HostPlatform &host)
{
    return host.os == QLatin1StringView("linux") &&
           runsOn(packageArchitecture, minimumSystemVersion, host.architecture, host.osVersion);
}

} // namespace kiv::CatalogueFields

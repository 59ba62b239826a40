// Host-name rules of SiteDiscovery.
#include "core/sites/SiteDiscovery.h"

#include <algorithm>

#include "core/foundation/KIVError.h"
#include "core/foundation/PerceivedText.h"

namespace kiv::SiteDiscovery {

namespace {

constexpr qsizetype maximumAliases = 50;
constexpr qsizetype labelLength = 50;

const QString loopbackNames[] = {QStringLiteral("localhost"), QStringLiteral("127.0.0.1")};

/// Letters, marks and decimal digits: what a display name may keep in a host label.
bool isLabelCharacter(char32_t codePoint)
{
    switch (QChar::category(codePoint)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Number_DecimalDigit:
        return true;
    default:
        return false;
    }
}

bool isASCIILabel(QStringView label)
{
    if (label.isEmpty() || label.size() > 63 || label.startsWith(QLatin1Char('-')) ||
        label.endsWith(QLatin1Char('-'))) {
        return false;
    }
    for (const QChar character : label) {
        const char16_t unit = character.unicode();
        const bool allowed = (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') ||
                             (unit >= u'0' && unit <= u'9') || unit == u'-';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

[[noreturn]] void refuse(bool requireTest)
{
    throw KIVError(
        requireTest
            ? QStringLiteral("Enter a valid .test hostname without spaces, URL syntax, or empty labels.")
            : QStringLiteral("Enter a valid hostname without spaces, URL syntax, or empty labels."));
}

/// Splits at every code point `keep` refuses, drops empty pieces and joins with "-".
/// The runs of code points `keep` accepts, joined by single hyphens.
template <typename Keep> QString joinedPieces(const QString &text, Keep keep)
{
    QString joined;
    joined.reserve(text.size());
    bool pieceEnded = false;
    for (const char32_t codePoint : text.toUcs4()) {
        if (!keep(codePoint)) {
            pieceEnded = !joined.isEmpty();
            continue;
        }
        if (pieceEnded) {
            joined.append(QLatin1Char('-'));
            pieceEnded = false;
        }
        joined.append(QChar::fromUcs4(codePoint));
    }
    return joined;
}

/// Whether `host` holds only ASCII lower-case letters, digits, dots and hyphens.
bool isLowerASCIIHost(QStringView host)
{
    return std::all_of(host.begin(), host.end(), [](QChar character) {
        const char16_t unit = character.unicode();
        return (unit >= u'a' && unit <= u'z') || (unit >= u'0' && unit <= u'9') || unit == u'.' ||
               unit == u'-';
    });
}

} // namespace

QString normalizedHost(const QString &name, bool allowLocal, bool requireTest)
{
    const QString candidate = name.normalized(QString::NormalizationForm_C).toLower();
    if (allowLocal && !requireTest) {
        for (const QString &loopback : loopbackNames) {
            if (candidate == loopback) {
                return candidate;
            }
        }
    }
    // A name is judged as written: a non-ASCII one is refused rather than silently turned into
    // its ASCII form, so only ASCII letters, digits, dots and hyphens pass, in labels of at most
    // 63 that neither begin nor end with a hyphen. (A URL parser refuses no such name.)
    if (candidate.isEmpty() || candidate.size() > 253 || !isLowerASCIIHost(candidate) ||
        !candidate.contains(QLatin1Char('.')) || candidate.endsWith(QLatin1Char('.'))) {
        refuse(requireTest);
    }
    const QString &host = candidate;
    for (qsizetype start = 0; start <= host.size();) {
        qsizetype end = host.indexOf(QLatin1Char('.'), start);
        if (end < 0) {
            end = host.size();
        }
        if (!isASCIILabel(QStringView(host).sliced(start, end - start))) {
            refuse(requireTest);
        }
        start = end + 1;
    }
    if (requireTest && !host.endsWith(QLatin1String(".test"))) {
        refuse(requireTest);
    }
    return host;
}

bool validHost(const QString &name, bool allowLocal)
{
    try {
        return normalizedHost(name, allowLocal, false) == name;
    } catch (const KIVError &) {
        return false;
    }
}

Site normalizedHostnames(const Site &site)
{
    Site normalized = site;
    normalized.localHost = normalizedHost(site.localHost, true, false);
    if (site.aliases.size() > maximumAliases) {
        throw KIVError(QStringLiteral("A site may have no more than 50 aliases."));
    }
    QStringList aliases;
    aliases.reserve(site.aliases.size());
    for (const QString &alias : site.aliases) {
        aliases.append(normalizedHost(alias, false, true));
    }
    normalized.aliases.clear();
    const QString preferred = normalized.preferredHostname();
    for (const QString &alias : aliases) {
        if (alias != preferred && !normalized.aliases.contains(alias)) {
            normalized.aliases.append(alias);
        }
    }
    return normalized;
}

QString hostnameLabel(const QString &name)
{
    const QString joined = joinedPieces(name.normalized(QString::NormalizationForm_C), isLabelCharacter);
    const QString candidate = PerceivedText::leading(joined, labelLength);
    try {
        const QString host = normalizedHost(candidate + QStringLiteral(".test"), false, true);
        return host.chopped(5);
    } catch (const KIVError &) {
        return slug(name);
    }
}

QString slug(const QString &name)
{
    const QString joined = joinedPieces(name.toLower(), [](char32_t codePoint) {
        return (codePoint >= U'a' && codePoint <= U'z') || (codePoint >= U'0' && codePoint <= U'9');
    });
    return joined.left(labelLength);
}

} // namespace kiv::SiteDiscovery

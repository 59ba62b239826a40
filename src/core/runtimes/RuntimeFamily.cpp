#include "core/runtimes/RuntimeFamily.h"

#include "core/runtimes/PHPRuntimeVersion.h"

namespace kiv {

namespace {

bool isAsciiDigit(QChar character)
{
    return character >= u'0' && character <= u'9';
}

/// The release text of a version's major, minor and patch numbers ("8.4.0" for 8.4.0RC1).
QString numericBase(const PHPRuntimeVersion &version)
{
    return QString::number(version.major) + u'.' + QString::number(version.minor) + u'.' +
           QString::number(version.patch);
}

} // namespace

QString rawValue(RuntimeFamily family)
{
    switch (family) {
    case RuntimeFamily::php:
        return QStringLiteral("php");
    case RuntimeFamily::node:
        return QStringLiteral("node");
    case RuntimeFamily::bun:
        return QStringLiteral("bun");
    }
    Q_ASSERT(false && "every family has a raw value");
    return {};
}

QString title(RuntimeFamily family)
{
    switch (family) {
    case RuntimeFamily::php:
        return QStringLiteral("PHP");
    case RuntimeFamily::node:
        return QStringLiteral("Node.js");
    case RuntimeFamily::bun:
        return QStringLiteral("Bun");
    }
    Q_ASSERT(false && "every family has a title");
    return {};
}

std::optional<RuntimeFamily> runtimeFamilyFromRawValue(const QString &rawValue)
{
    for (RuntimeFamily family : allRuntimeFamilies) {
        if (kiv::rawValue(family) == rawValue) {
            return family;
        }
    }
    return std::nullopt;
}

std::strong_ordering compareNumericText(QStringView first, QStringView second)
{
    qsizetype i = 0;
    qsizetype j = 0;
    // Leading zeros only decide when nothing else does; the first such difference is kept.
    std::strong_ordering zeroTieBreak = std::strong_ordering::equal;
    while (i < first.size() && j < second.size()) {
        if (isAsciiDigit(first[i]) && isAsciiDigit(second[j])) {
            qsizetype firstZeros = 0;
            qsizetype secondZeros = 0;
            while (i < first.size() && first[i] == u'0') {
                ++i;
                ++firstZeros;
            }
            while (j < second.size() && second[j] == u'0') {
                ++j;
                ++secondZeros;
            }
            const qsizetype firstStart = i;
            const qsizetype secondStart = j;
            while (i < first.size() && isAsciiDigit(first[i])) {
                ++i;
            }
            while (j < second.size() && isAsciiDigit(second[j])) {
                ++j;
            }
            // Without leading zeros a longer run is a larger number; equal lengths compare
            // digit by digit. Runs of any length compare without overflow.
            const qsizetype firstLength = i - firstStart;
            const qsizetype secondLength = j - secondStart;
            if (firstLength != secondLength) {
                return firstLength <=> secondLength;
            }
            for (qsizetype k = 0; k < firstLength; ++k) {
                const auto order = first[firstStart + k].unicode() <=> second[secondStart + k].unicode();
                if (order != 0) {
                    return order;
                }
            }
            if (zeroTieBreak == 0 && firstZeros != secondZeros) {
                zeroTieBreak = firstZeros <=> secondZeros;
            }
            continue;
        }
        const auto order = first[i].unicode() <=> second[j].unicode();
        if (order != 0) {
            return order;
        }
        ++i;
        ++j;
    }
    const bool firstLeft = i < first.size();
    const bool secondLeft = j < second.size();
    if (firstLeft != secondLeft) {
        return firstLeft ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    return zeroTieBreak;
}

std::strong_ordering compareVersions(RuntimeFamily family, const QString &first, const QString &second)
{
    if (family != RuntimeFamily::php) {
        return compareNumericText(first, second);
    }
    const std::optional<PHPRuntimeVersion> firstVersion = PHPRuntimeVersion::parse(first);
    const std::optional<PHPRuntimeVersion> secondVersion = PHPRuntimeVersion::parse(second);
    if (firstVersion && secondVersion) {
        return *firstVersion <=> *secondVersion;
    }
    if (!firstVersion && !secondVersion) {
        return compareNumericText(first, second);
    }
    // A PHP version against a text that is none. Comparing the version's own text would form
    // cycles (8.4.0RC1 < 8.4.0 < 8.4.0-x < 8.4.0RC1) and leave sorts undefined. Placing the text by
    // the version's release text instead keeps every previews-below-release order and every text
    // order that is not part of such a cycle, and puts texts that extend a release text after all
    // versions of that release.
    if (firstVersion) {
        const auto order = compareNumericText(numericBase(*firstVersion), second);
        return order == 0 ? std::strong_ordering::less : order;
    }
    const auto order = compareNumericText(first, numericBase(*secondVersion));
    return order == 0 ? std::strong_ordering::greater : order;
}

bool isPrereleaseVersion(RuntimeFamily family, const QString &version)
{
    if (family == RuntimeFamily::php) {
        const std::optional<PHPRuntimeVersion> parsed = PHPRuntimeVersion::parse(version);
        return parsed && parsed->isPrerelease();
    }
    return version.contains(u'-');
}

} // namespace kiv

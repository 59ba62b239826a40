#include "core/phpbuild/ReleaseVersionRule.h"

#include <optional>

#include <QStringList>

#include "core/foundation/KIVError.h"
#include "core/software/PHPRuntimeVersion.h"

namespace kiv::ReleaseVersionRule {

void checkVersion(const QString &version)
{
    const std::optional<PHPRuntimeVersion> parsed = PHPRuntimeVersion::parse(version);
    const bool accepted = parsed && parsed->major == 8 && parsed->minor >= 2 && parsed->minor <= 6 &&
                          (parsed->minor == 6 || !parsed->isPrerelease());
    if (!accepted) {
        throw KIVError(QStringLiteral(
            "Release builds support exact PHP 8.2\u20138.6 versions, including reviewed PHP 8.6 previews."));
    }
}

bool isPHP86Preview(const QString &version)
{
    const std::optional<PHPRuntimeVersion> parsed = PHPRuntimeVersion::parse(version);
    return parsed && parsed->major == 8 && parsed->minor == 6 && parsed->isPrerelease();
}

int compareNumerically(const QString &left, const QString &right)
{
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < left.size() && j < right.size()) {
        if (left[i].isDigit() && right[j].isDigit()) {
            qsizetype endLeft = i;
            qsizetype endRight = j;
            while (endLeft < left.size() && left[endLeft].isDigit()) {
                ++endLeft;
            }
            while (endRight < right.size() && right[endRight].isDigit()) {
                ++endRight;
            }
            // Compare the runs as numbers without converting: drop leading zeros, then length
            // decides, then the digits.
            QStringView a = QStringView(left).mid(i, endLeft - i);
            QStringView b = QStringView(right).mid(j, endRight - j);
            while (a.size() > 1 && a.front() == QLatin1Char('0')) {
                a = a.mid(1);
            }
            while (b.size() > 1 && b.front() == QLatin1Char('0')) {
                b = b.mid(1);
            }
            if (a.size() != b.size()) {
                return a.size() < b.size() ? -1 : 1;
            }
            if (const int order = a.compare(b); order != 0) {
                return order < 0 ? -1 : 1;
            }
            i = endLeft;
            j = endRight;
            continue;
        }
        if (left[i] != right[j]) {
            return left[i] < right[j] ? -1 : 1;
        }
        ++i;
        ++j;
    }
    if (i < left.size()) {
        return 1;
    }
    return j < right.size() ? -1 : 0;
}

QString lineKey(const QString &version)
{
    const QStringList pieces = version.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    if (pieces.size() < 2) {
        return {};
    }
    return pieces[0] + pieces[1];
}

} // namespace kiv::ReleaseVersionRule

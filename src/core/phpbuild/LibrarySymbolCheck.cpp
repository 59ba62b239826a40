#include "core/phpbuild/LibrarySymbolCheck.h"

#include <set>

#include <QRegularExpression>
#include <QStringList>

#include "core/foundation/KIVError.h"
#include "core/phpbuild/ReleaseVersionRule.h"

namespace kiv::LibrarySymbolCheck {

void validate(const QString &nmOutput, const QString &library, const QString &newestCLibrary)
{
    static const QRegularExpression lineBreaks(QStringLiteral("[\\r\\n]+"));
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    static const QRegularExpression cLibraryVersion(QStringLiteral("@@?GLIBC_([0-9]+(?:\\.[0-9]+)*)\\z"));
    std::set<QString> symbols;
    for (const QString &line : nmOutput.split(lineBreaks, Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(whiteSpace, Qt::SkipEmptyParts);
        if (!fields.isEmpty()) {
            symbols.insert(fields.back());
        }
    }
    for (const QString &symbol : symbols) {
        const QRegularExpressionMatch version = cLibraryVersion.match(symbol);
        if (version.hasMatch() &&
            ReleaseVersionRule::compareNumerically(version.captured(1), newestCLibrary) > 0) {
            throw KIVError(QStringLiteral("The cached ") + library + QStringLiteral(" uses ") + symbol +
                           QStringLiteral(", which is unavailable on supported Linux versions. Rebuild the "
                                          "private library with glibc ") +
                           newestCLibrary + QStringLiteral(" or older before reusing this prefix."));
        }
    }
}

} // namespace kiv::LibrarySymbolCheck

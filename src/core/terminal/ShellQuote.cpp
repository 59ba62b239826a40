#include "core/terminal/ShellQuote.h"

namespace kiv {

QString shellQuoted(const QString &text)
{
    QString word = text;
    word.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + word + QLatin1Char('\'');
}

} // namespace kiv

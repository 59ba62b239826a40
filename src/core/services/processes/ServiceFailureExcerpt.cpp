#include "core/services/processes/ServiceFailureExcerpt.h"

#include <QRegularExpression>
#include <QStringList>

#include "core/foundation/LastCharacters.h"

namespace kiv::ServiceFailureExcerpt {

namespace {

constexpr qsizetype windowSize = 1'600;

/// Where the server's error level begins in `line`; -1 when the line reports no error.
qsizetype errorLevelAt(const QString &line)
{
    static const QRegularExpression level(QStringLiteral("\\[ERROR\\]|\\b(?:FATAL|PANIC|ERROR):"));
    const QRegularExpressionMatch match = level.match(line);
    return match.hasMatch() ? match.capturedStart() : -1;
}

/// PostgreSQL's explanation of the error on the line before.
qsizetype explanationAt(const QString &line)
{
    static const QRegularExpression explanation(QStringLiteral("\\b(?:DETAIL|HINT):"));
    const QRegularExpressionMatch match = explanation.match(line);
    return match.hasMatch() ? match.capturedStart() : -1;
}

bool isClosingLine(const QString &quoted)
{
    return quoted == QStringLiteral("[ERROR] Aborting");
}

} // namespace

QString fromLog(const QString &log)
{
    QString window = lastCharacters(log, windowSize);
    const qsizetype firstBreak = window.indexOf(u'\n');
    if (window.size() < log.size() && log.at(log.size() - window.size() - 1) != u'\n' && firstBreak >= 0) {
        window = window.mid(firstBreak + 1);
    }
    static const QRegularExpression lineBreak(QStringLiteral("\\r?\\n"));
    const QStringList lines = window.split(lineBreak);
    for (qsizetype index = 0; index < lines.size(); ++index) {
        const qsizetype level = errorLevelAt(lines[index]);
        if (level < 0) {
            continue;
        }
        QStringList quoted{lines[index].mid(level).simplified()};
        if (isClosingLine(quoted.first())) {
            continue;
        }
        for (qsizetype next = index + 1; next < lines.size(); ++next) {
            const qsizetype explained = explanationAt(lines[next]);
            if (explained < 0) {
                break;
            }
            quoted << lines[next].mid(explained).simplified();
        }
        return quoted.join(u' ');
    }
    return window;
}

} // namespace kiv::ServiceFailureExcerpt
